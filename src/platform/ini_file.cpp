// INI files: parser, formatter and the locked rewrite; see ini_file.h.
#include "platform/ini_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static int EqualNoCase(const std::string &a, const char *b)
{
    size_t n = strlen(b);
    if (a.size() != n)
        return 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'a' && x <= 'z')
            x = (unsigned char)(x - 32);
        if (y >= 'a' && y <= 'z')
            y = (unsigned char)(y - 32);
        if (x != y)
            return 0;
    }
    return 1;
}

static int IsBlank(char c) { return c == ' ' || c == '\t'; }

// A line the reader cannot use (binary, malformed, over-long) is counted and
// kept verbatim where it stood: the file belongs to the user, and a later save
// must not delete what this version of the program does not understand.
static void KeepUnread(IniDocument *doc, const char *p, size_t n)
{
    ++doc->badLines;
    IniEntry e;
    e.raw.assign(p, n);
    doc->sections.back().entries.push_back(std::move(e));
}

static void ParseLine(const char *p, size_t n, IniDocument *doc)
{
    while (n > 0 && p[n - 1] == '\r')
        --n;
    if (memchr(p, '\0', n) != nullptr) { // binary: not a text line
        KeepUnread(doc, p, n);
        return;
    }
    size_t i = 0;
    while (i < n && IsBlank(p[i]))
        ++i;
    IniSection &cur = doc->sections.back();
    if (i == n || p[i] == ';' || p[i] == '#') { // blank or comment: kept verbatim
        IniEntry e;
        e.raw.assign(p, n);
        cur.entries.push_back(std::move(e));
        return;
    }
    if (p[i] == '[') {
        const char *close = (const char *)memchr(p + i, ']', n - i);
        if (!close || close == p + i + 1) {
            KeepUnread(doc, p, n);
            return;
        }
        IniSection s;
        s.name.assign(p + i + 1, (size_t)(close - (p + i + 1)));
        doc->sections.push_back(std::move(s));
        return;
    }
    const char *eq = (const char *)memchr(p + i, '=', n - i);
    if (!eq) {
        KeepUnread(doc, p, n);
        return;
    }
    size_t kend = (size_t)(eq - p);
    while (kend > i && IsBlank(p[kend - 1]))
        --kend;
    if (kend == i || cur.name.empty()) { // no key, or a key outside any section: kept, never read
        KeepUnread(doc, p, n);
        return;
    }
    IniEntry e;
    e.raw.assign(p, n); // written back as it stands until its value changes
    e.key.assign(p + i, kend - i);
    // The value is every byte after "=": leading blanks of a memory text
    // ("  CQ CQ") and trailing word gaps are part of it. Only a line spelled
    // "key = value" by hand (a blank before "=") has one blank after "=" as
    // part of the separator. Numbers skip blanks when they are read.
    size_t v = (size_t)(eq - p) + 1;
    if (kend < (size_t)(eq - p) && v < n && IsBlank(p[v]))
        ++v;
    e.value.assign(p + v, n - v);
    cur.entries.push_back(std::move(e));
}

void Ini_Parse(const char *text, size_t length, IniDocument *doc)
{
    doc->sections.clear();
    doc->sections.emplace_back();
    doc->badLines = doc->longLines = 0;
    size_t pos = 0;
    while (pos < length) {
        const char *nl = (const char *)memchr(text + pos, '\n', length - pos);
        size_t end = nl ? (size_t)(nl - text) : length;
        size_t n = end - pos;
        size_t content = n;
        while (content > 0 && text[pos + content - 1] == '\r')
            --content;
        if (content > INI_LINE_MAX) {
            ++doc->longLines;
            KeepUnread(doc, text + pos, content);
        } else {
            ParseLine(text + pos, n, doc);
        }
        pos = end + 1;
    }
}

int Ini_Load(const char *path, IniDocument *doc, char *error, size_t error_size)
{
    Ini_Parse("", 0, doc);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        snprintf(error, error_size, "cannot open '%s': %s", path, strerror(errno));
        return -1;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            snprintf(error, error_size, "cannot read '%s': %s", path, strerror(errno));
            close(fd);
            return -1;
        }
        if (r == 0)
            break;
        data.append(buf, (size_t)r);
    }
    close(fd);
    // A UTF-8 byte-order mark (editors add one) is not part of the first line.
    size_t skip = (data.size() >= 3 && memcmp(data.data(), "\xEF\xBB\xBF", 3) == 0) ? 3 : 0;
    Ini_Parse(data.data() + skip, data.size() - skip, doc);
    return 1;
}

std::string Ini_Format(const IniDocument &doc)
{
    std::string out;
    for (const IniSection &s : doc.sections) {
        if (!s.name.empty()) {
            out += '[';
            out += s.name;
            out += "]\n";
        } else if (s.entries.empty()) {
            continue;
        }
        for (const IniEntry &e : s.entries) {
            if (e.key.empty() || !e.raw.empty())
                out += e.raw;
            else {
                out += e.key;
                out += '=';
                out += e.value;
            }
            out += '\n';
        }
    }
    return out;
}

static const IniEntry *Find(const IniDocument &doc, const char *section, const char *key)
{
    // The last section of a name and its last key win, so a file edited by hand
    // with a duplicate behaves like the value the user sees at the bottom.
    const IniEntry *found = nullptr;
    for (const IniSection &s : doc.sections) {
        if (s.name.empty() || !EqualNoCase(s.name, section))
            continue;
        for (const IniEntry &e : s.entries)
            if (!e.key.empty() && EqualNoCase(e.key, key))
                found = &e;
    }
    return found;
}

int IniDoc_HasKey(const IniDocument &doc, const char *section, const char *key)
{
    return Find(doc, section, key) != nullptr;
}

int IniDoc_GetInt(const IniDocument &doc, const char *section, const char *key, int def)
{
    const IniEntry *e = Find(doc, section, key);
    if (!e)
        return def;
    const char *p = e->value.c_str();
    while (IsBlank(*p))
        ++p;
    int neg = 0;
    if (*p == '-' || *p == '+')
        neg = (*p++ == '-');
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < (long long)INT_MAX + 1)
            v = v * 10 + (*p - '0');
        ++p;
    }
    if (neg)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    return (int)v;
}

void IniDoc_GetString(const IniDocument &doc, const char *section, const char *key, const char *def,
                      char *buffer, size_t size)
{
    if (size == 0)
        return;
    const IniEntry *e = Find(doc, section, key);
    const char *src = e ? e->value.c_str() : (def ? def : "");
    size_t n = e ? e->value.size() : strlen(src);
    if (n > size - 1)
        n = size - 1;
    memmove(buffer, src, n);
    buffer[n] = '\0';
}

// A value or key must stay on its line: line breaks become blanks.
static std::string OneLine(const char *s)
{
    std::string r(s);
    for (char &c : r)
        if (c == '\n' || c == '\r' || c == '\0')
            c = ' ';
    return r;
}

// What Set stores for key: the value on one line, cut so that "key=value" is
// no longer than INI_LINE_MAX. A longer line would be kept at the next load but
// never read: the setting would be lost, and the next Set of the key would add
// a second line behind the dead one. The cut never splits a UTF-8 character.
static std::string StoredValue(const std::string &key, const char *value)
{
    std::string v = OneLine(value);
    const size_t room = key.size() < INI_LINE_MAX ? INI_LINE_MAX - key.size() - 1 : 0;
    if (v.size() > room) {
        size_t cut = room;
        const size_t lowest = room > 3 ? room - 3 : 0; // a character has at most 4 bytes
        while (cut > lowest && ((unsigned char)v[cut] & 0xC0) == 0x80)
            --cut;
        v.resize(cut);
    }
    return v;
}

void IniDoc_Set(IniDocument *doc, const char *section, const char *key, const char *value)
{
    IniSection *target = nullptr;
    for (IniSection &s : doc->sections)
        if (!s.name.empty() && EqualNoCase(s.name, section))
            target = &s;
    if (!target) {
        doc->sections.emplace_back();
        target = &doc->sections.back();
        target->name = OneLine(section);
    }
    IniEntry *found = nullptr;
    for (IniEntry &e : target->entries)
        if (!e.key.empty() && EqualNoCase(e.key, key))
            found = &e;
    if (found) {
        std::string v = StoredValue(found->key, value);
        if (found->value != v) { // an unchanged line keeps the user's own spelling
            found->value = std::move(v);
            found->raw.clear();
        }
        return;
    }
    IniEntry e;
    e.key = OneLine(key);
    e.value = StoredValue(e.key, value);
    // Keep trailing blank and comment lines after the new key's predecessors.
    auto pos = target->entries.end();
    while (pos != target->entries.begin() && (pos - 1)->key.empty())
        --pos;
    target->entries.insert(pos, std::move(e));
}

void IniDoc_SetInt(IniDocument *doc, const char *section, const char *key, long value)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%ld", value);
    IniDoc_Set(doc, section, key, buf);
}

static int WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

int IniFile_Update(const char *path, void (*apply)(IniDocument *doc, void *ctx), void *ctx, char *error,
                   size_t error_size)
{
    std::string lockPath = std::string(path) + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        snprintf(error, error_size, "cannot create '%s': %s", lockPath.c_str(), strerror(errno));
        return 0;
    }
    while (flock(lockFd, LOCK_EX) < 0) {
        if (errno != EINTR) {
            snprintf(error, error_size, "cannot lock '%s': %s", lockPath.c_str(), strerror(errno));
            close(lockFd);
            return 0;
        }
    }
    IniDocument doc;
    int rc = Ini_Load(path, &doc, error, error_size);
    if (rc < 0) { // never replace a file we could not read: its contents would be lost
        close(lockFd);
        return 0;
    }
    apply(&doc, ctx);
    std::string text = Ini_Format(doc);

    // Keep the old file's permissions (the user may have made it private).
    mode_t mode = 0644;
    struct stat st;
    if (stat(path, &st) == 0)
        mode = st.st_mode & 07777;
    std::string tmp = std::string(path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    int ok = fd >= 0;
    if (ok)
        ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0)
        ok = 0;
    if (ok && rename(tmp.c_str(), path) != 0)
        ok = 0;
    if (!ok) {
        snprintf(error, error_size, "cannot write '%s': %s", path, strerror(errno));
        unlink(tmp.c_str());
    }
    close(lockFd); // releases the lock
    return ok;
}

int IniReadInt(const char *file, const char *section, const char *key, int def)
{
    IniDocument doc;
    char err[INI_ERROR_SIZE];
    Ini_Load(file, &doc, err, sizeof err);
    return IniDoc_GetInt(doc, section, key, def);
}

void IniReadString(const char *file, const char *section, const char *key, const char *def, char *buffer,
                   size_t size)
{
    IniDocument doc;
    char err[INI_ERROR_SIZE];
    Ini_Load(file, &doc, err, sizeof err);
    IniDoc_GetString(doc, section, key, def, buffer, size);
}

struct SetOne {
    const char *section, *key, *value;
};

static void ApplySetOne(IniDocument *doc, void *ctx)
{
    SetOne *s = (SetOne *)ctx;
    IniDoc_Set(doc, s->section, s->key, s->value);
}

int IniWriteString(const char *file, const char *section, const char *key, const char *text)
{
    SetOne s{section, key, text};
    char err[INI_ERROR_SIZE];
    return IniFile_Update(file, ApplySetOne, &s, err, sizeof err);
}

int IniWriteInt(const char *file, const char *section, const char *key, long value)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%ld", value);
    return IniWriteString(file, section, key, buf);
}
