// The shared codecs: hex dump and query-value masking; see inet_text.h.
#include "text/inet_text.h"

#include <cstring>

#include "text/text.h"

// ---------------------------------------------------------------- hex dump

// Appends c when the cursor is before the usable end; keeps the text terminated.
static void DumpPut(char **cursor, char *usable_end, char c)
{
    if (*cursor < usable_end) {
        *(*cursor)++ = c;
        **cursor = 0;
    }
}

void INET_HexDump(char *out, int size, const void *data, int length)
{
    if (!out || size <= 0) {
        return;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (!bytes || length < 0) {
        length = 0;
    }
    char *usable_end = out + size - 1; // the terminator may sit here, nothing else
    *out = 0;
    TextWindow w = Text_Window(out, (size_t)size);
    Text_Format(&w, "[%04X] ", (unsigned)length);
    char *p = w.cursor;

    bool in_hex = false;
    int i = 0;
    for (; i < length && usable_end - p > INET_HEXDUMP_RESERVE; i++) {
        uint8_t b = bytes[i];
        if (b >= 0x20 && b <= 0x7F) {
            if (in_hex) {
                DumpPut(&p, usable_end, '>');
                in_hex = false;
            }
            DumpPut(&p, usable_end, (char)b);
        } else if (b == '\r' || b == '\n') {
            if (in_hex) {
                DumpPut(&p, usable_end, '>');
                in_hex = false;
            }
            DumpPut(&p, usable_end, '\\');
            DumpPut(&p, usable_end, b == '\r' ? 'r' : 'n');
        } else {
            if (!in_hex) {
                DumpPut(&p, usable_end, '<');
                in_hex = true;
            }
            DumpPut(&p, usable_end, Text_HexDigit(b >> 4));
            DumpPut(&p, usable_end, Text_HexDigit(b));
        }
    }
    if (in_hex) {
        DumpPut(&p, usable_end, '>');
    }
    if (i < length) {
        DumpPut(&p, usable_end, '.');
        DumpPut(&p, usable_end, '.');
    }
}

// ------------------------------------------------------------ masking

static int IsQueryStop(uint8_t c) { return c == 0 || strchr(INET_QUERY_STOPS, c) != nullptr; }

static int QueryHexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int INET_MaskQueryValue(const uint8_t *text, int length, uint8_t *out, int size, const char *name)
{
    if (!out || size <= 0)
        return 0;
    int o = 0;
    for (int i = 0; text && i < length && o < size;) {
        const uint8_t c = text[i];
        out[o++] = c;
        ++i;
        if (c != '?' && c != '&')
            continue;
        // Decode the key exactly as the query parser does.
        char key[INET_QUERY_KEY_MAX + 2];
        int kn = 0, j = i;
        while (j < length && !IsQueryStop(text[j])) {
            int v = text[j];
            int used = 1;
            if (v == '%') {
                v = 0;
                int digits = 0;
                while (digits < 2 && j + 1 + digits < length && QueryHexValue(text[j + 1 + digits]) >= 0)
                    v = v * 16 + QueryHexValue(text[j + 1 + digits++]);
                used += digits;
            }
            if (v && kn < INET_QUERY_KEY_MAX)
                key[kn++] = (char)v;
            j += used;
        }
        key[kn] = '\0';
        if (!name || strcmp(key, name) != 0 || j >= length || text[j] != '=')
            continue;
        // Copy the key and "=", leave the value out.
        for (; i <= j && o < size; ++i)
            out[o++] = text[i];
        while (i < length && text[i] != 0 && !strchr(INET_MASK_VALUE_STOPS, text[i]))
            ++i;
    }
    return o;
}

