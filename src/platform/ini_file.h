// Private-profile (INI) files of our own, shared by up to three instances.
//
// Reading parses the whole file into an IniDocument (sections of key=value
// lines); section and key names compare without regard to ASCII case, as the
// classic private-profile functions do. Writing never edits a file in place:
// IniFile_Update takes an exclusive lock (flock on "<file>.lock"), reads the
// current file, applies the caller's changes, writes a temporary file in the
// same folder, fsyncs it and renames it over the old one. So instances saving
// at once lose nothing (each change is applied to the newest file), a crash or
// SIGKILL never leaves a half-written file, and sections, keys, comment lines
// and lines it cannot read (binary, malformed, over-long) are kept verbatim.
// Values are byte-exact: everything after the "=" up to the line end (a line
// spelled "key = value" by hand has one blank on each side as separator). Set
// cuts a value whose "key=value" line would exceed INI_LINE_MAX, so what it
// stores is what the next load reads.
// User-interface thread only.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#define INI_LINE_MAX 4096  // longer lines are kept but never read (a memory text needs 520)
#define INI_ERROR_SIZE 256

struct IniEntry {
    std::string key;   // empty for a comment, blank or unreadable line, kept verbatim in raw
    std::string value;
    std::string raw;   // the line as read; empty once Set changed the value (then key=value is written)
};

struct IniSection {
    std::string name; // empty for lines before the first section header
    std::vector<IniEntry> entries;
};

struct IniDocument {
    std::vector<IniSection> sections;
    int badLines = 0;      // lines that were neither header, key=value, comment nor blank, and keys
                           // outside any section: all kept verbatim (raw), never read
    int longLines = 0;     // lines over INI_LINE_MAX (counted in badLines too)
};

// Parses text (any bytes). Never fails; unreadable lines are counted and kept.
void Ini_Parse(const char *text, size_t length, IniDocument *doc);
// Reads and parses a file. Returns 1 when read, 0 when it does not exist
// (an empty document), -1 when it exists but cannot be read (error text set).
int Ini_Load(const char *path, IniDocument *doc, char *error, size_t error_size);
// The document as file text ("\n" line ends).
std::string Ini_Format(const IniDocument &doc);

// Lookups. A missing key gives the default. A present key whose value is not a
// number reads as 0; numbers are clamped to the 32-bit range.
int IniDoc_GetInt(const IniDocument &doc, const char *section, const char *key, int def);
// Copies at most size - 1 characters of the value (or of def) and terminates.
void IniDoc_GetString(const IniDocument &doc, const char *section, const char *key, const char *def,
                      char *buffer, size_t size);
int IniDoc_HasKey(const IniDocument &doc, const char *section, const char *key);
void IniDoc_Set(IniDocument *doc, const char *section, const char *key, const char *value);
void IniDoc_SetInt(IniDocument *doc, const char *section, const char *key, long value);

// Locked read-modify-write of path: apply(doc, ctx) edits the newest contents.
// Returns 1 on success, 0 with the error text set.
int IniFile_Update(const char *path, void (*apply)(IniDocument *doc, void *ctx), void *ctx,
                   char *error, size_t error_size);

// The single-key functions of the private-profile API, each one locked update.
int IniReadInt(const char *file, const char *section, const char *key, int def);
void IniReadString(const char *file, const char *section, const char *key, const char *def, char *buffer,
                   size_t size);
int IniWriteString(const char *file, const char *section, const char *key, const char *text);
int IniWriteInt(const char *file, const char *section, const char *key, long value);
