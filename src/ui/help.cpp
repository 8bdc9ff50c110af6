// Help links and browser launch; see help.h.
#include "ui/help.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "net/net_settings.h"
#include "util/debuglog.h"
#include "web/inet.h"

// Opens help topics and the server's web pages in an external browser. Help_Init must run first,
// since it fixes the base location and the topic table that Help_ShowTopic joins into a target.
// Browser_Open turns a target into a URL and tries the browser candidates in order, remembering
// failures in static state until Browser_Reset. The server page functions build their URLs from
// the network settings instead and do not need the help base. The static buffers have no locking.
const HelpTopic HelpTopicTable[] = {
    {100, "Dalvenor.htm", ""},
    {110, "Dalvenor.htm", "keyer_application"},
    {120, "Dalvenor.htm", "hotkeys"},
    {130, "Dalvenor.htm", "keyer_IO_config_tab"},
    {140, "Dalvenor.htm", "audio_settings_tab"},
    {150, "Dalvenor.htm", "network_settings_tab"},
    {152, "Dalvenor.htm", "network_functionality"},
    {154, "Dalvenor.htm", "network_status"},
    {156, "Dalvenor.htm", "network_users"},
    {157, "Dalvenor.htm", "local_IP_address"},
    {158, "Dalvenor.htm", "listening_port"},
    {160, "Dalvenor.htm", "remote_URL_and_port"},
    {161, "Dalvenor.htm", "user_name"},
    {162, "Dalvenor.htm", "user_callsign"},
    {170, "Dalvenor.htm", "keyer_settings_tab"},
    {175, "Dalvenor.htm", "keyer_memories"},
    {180, "Dalvenor.htm", "keyer_debug_tab"},
    {190, "Dalvenor.htm", "keyer_test_tab"},
    {200, "Dalvenor.htm", "Timing_Scope"},
    {210, "Dalvenor.htm", "Circuits"},
    {0, nullptr, nullptr},
};

static char s_base[HELP_BASE_SIZE];
static int s_baseIsLocal = 0;
// Gates the fallback through QDesktopServices, which needs a running GUI application.
static int s_haveWindow = 0;
static const HelpTopic *s_table = nullptr;

// The browser: the entries of $BROWSER (a ":"-separated list of commands, "%s"
// standing for the URL), then xdg-open. Each that fails once is not tried again.
#define BROWSER_CANDIDATES 8
static char s_command[BROWSER_COMMAND_SIZE];
// One flag per position in $BROWSER, with the last for xdg-open. A flag belongs to the position
// and not to the command text, so after $BROWSER changes, Browser_Reset is needed to give a new
// command in a failed position a chance.
static int s_failed[BROWSER_CANDIDATES + 1];
static char s_last[BROWSER_LAST_SIZE];

// The local folder wins only if it exists and is a directory; otherwise the web address is used,
// or an empty base when there is none. The table is kept by pointer and must outlive all later
// lookups.
void Help_Init(int have_window, const char *local_folder, const char *web_address, const HelpTopic *table)
{
    struct stat st;
    s_haveWindow = have_window;
    s_table = table;
    s_baseIsLocal = local_folder && *local_folder && stat(local_folder, &st) == 0 && S_ISDIR(st.st_mode);
    snprintf(s_base, sizeof s_base, "%s", s_baseIsLocal ? local_folder : (web_address ? web_address : ""));
    size_t n = strlen(s_base);
    // Help_ShowTopic appends the file name directly, so the base needs a closing separator. A
    // backslash counts as one too.
    if (n > 0 && s_base[n - 1] != '/' && s_base[n - 1] != '\\' && n + 1 < sizeof s_base) {
        s_base[n] = '/';
        s_base[n + 1] = '\0';
    }
}

const char *Help_Base() { return s_base; }

// Gives 0 for an unknown topic or before a table is set. The entry with topic 0 ends the search,
// so topics must be positive.
int Help_ShowTopic(int topic)
{
    if (!s_table)
        return 0;
    for (const HelpTopic *t = s_table; t->topic > 0; ++t) {
        if (t->topic != topic)
            continue;
        char path[HELP_BASE_SIZE + HELP_FILE_SIZE];
        snprintf(path, sizeof path, "%s%s", s_base, t->file);
        // A web address is opened as it is; a folder path becomes a file URL.
        return Browser_Open(path, t->anchor, s_baseIsLocal);
    }
    return 0;
}

// Characters that stand for themselves in a file URL's path.
static int UrlPlain(unsigned char c)
{
    // Excludes blanks, control characters, DEL and all non-ASCII bytes, so each byte of a UTF-8
    // character is escaped separately. It also keeps a zero byte away from strchr, which would
    // find the terminator.
    if (c <= ' ' || c >= 0x7F)
        return 0;
    // The percent sign is in this set, so a file name that really contains "%20" becomes "%2520"
    // and keeps its meaning.
    return strchr("!#$%&'()*+,;=?@[]\"<>\\^`{|}", c) == nullptr;
}

void Browser_FileUrl(const char *path, char *out, int size)
{
    if (size <= 0)
        return;
    size_t len = strlen(path);
    if (len <= 3 || strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0 ||
        strncmp(path, "file://", 7) == 0) {
        snprintf(out, (size_t)size, "%s", path);
        return;
    }
    int n = snprintf(out, (size_t)size, "file://");
    const char *p = path;
    // A drive letter needs an extra slash in front, because a Windows path does not begin with one
    // as a Unix path does.
    if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
        n += snprintf(out + n, (size_t)(size - n), "/%c:", p[0]);
        p += 2;
    }
    for (; *p && n < size - 1; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c == '\\' || c == '/') {
            out[n++] = '/'; // path separators of either kind
        } else if (UrlPlain(c)) {
            out[n++] = (char)c;
        } else {
            // An escape takes three characters plus the terminator. Stopping here avoids leaving
            // half an escape at the end.
            if (n + 3 >= size)
                break;
            n += snprintf(out + n, (size_t)(size - n), "%%%02X", c);
        }
    }
    out[n < size ? n : size - 1] = '\0';
}

const char *Browser_LastCommand() { return s_last; }

void Browser_Reset()
{
    s_command[0] = '\0';
    memset(s_failed, 0, sizeof s_failed);
    s_last[0] = '\0';
}

// The n-th candidate command (0..BROWSER_CANDIDATES-1 from $BROWSER, then
// xdg-open as the last); returns 0 when there is no such entry.
static int Candidate(int n, char *cmd, int size)
{
    // Read afresh on each call, so a changed variable takes effect without a restart.
    const char *env = getenv("BROWSER");
    if (n == BROWSER_CANDIDATES) {
        snprintf(cmd, (size_t)size, "xdg-open");
        return 1;
    }
    if (!env)
        return 0;
    const char *p = env;
    for (int i = 0; *p; ++i) {
        const char *end = strchr(p, ':');
        int len = end ? (int)(end - p) : (int)strlen(p);
        if (i == n) {
            // An empty entry counts as a position but offers no command: in "a::b" position 1
            // gives 0 and position 2 gives "b".
            if (len == 0)
                return 0;
            snprintf(cmd, (size_t)size, "%.*s", len, p);
            return 1;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

// Starts cmd with the URL as its own argument (replacing "%s" when given).
static int Launch(const char *cmd, const char *url)
{
    // Splits at blanks only and knows no quoting, so a program path containing a blank cannot be
    // given.
    QStringList parts = QString::fromLocal8Bit(cmd).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return 0;
    QString program = parts.takeFirst();
    bool placed = false;
    // Only arguments are searched for the placeholder, not the program name. Without a placeholder
    // the URL becomes the last argument.
    for (QString &a : parts) {
        if (a.contains(QStringLiteral("%s"))) {
            a.replace(QStringLiteral("%s"), QString::fromUtf8(url));
            placed = true;
        }
    }
    if (!placed)
        parts.append(QString::fromUtf8(url));
    // Recorded before the start, so Browser_LastCommand also shows an attempt that failed. The
    // quotes are for display; the process gets the URL as a separate argument.
    snprintf(s_last, sizeof s_last, "%s \"%s\"", cmd, url);
    // Success means that the process was started, not that the page was shown.
    return QProcess::startDetached(program, parts) ? 1 : 0;
}

int Browser_Open(const char *target, const char *anchor, int file_flag)
{
    char url[BROWSER_URL_SIZE];
    if (file_flag)
        Browser_FileUrl(target, url, sizeof url);
    else
        snprintf(url, sizeof url, "%s", target);
    // The anchor is added after the path conversion, which would otherwise escape its "#" as
    // "%23". An anchor that is empty or starts with a blank is ignored.
    if (anchor && (unsigned char)anchor[0] > ' ') {
        size_t n = strlen(url);
        snprintf(url + n, sizeof url - n, "#%s", anchor);
    }
    for (int i = 0; i <= BROWSER_CANDIDATES; ++i) {
        char cmd[BROWSER_COMMAND_SIZE];
        // A missing candidate is skipped without being marked as failed, so it can still be used
        // if $BROWSER supplies it later.
        if (s_failed[i] || !Candidate(i, cmd, sizeof cmd))
            continue;
        snprintf(s_command, sizeof s_command, "%s", cmd);
        if (Launch(cmd, url))
            return 1;
        s_failed[i] = 1;
    }
    // Last resort: the desktop's own URL handler, when there is a desktop.
    if (s_haveWindow && QDesktopServices::openUrl(QUrl(QString::fromUtf8(url))))
        return 1;
    return 0;
}

// A client points to the configured remote server and a server to its own port on this machine.
// Any other role leaves out empty and gives 0.
int Help_ServerPagesUrl(char *out, int size)
{
    out[0] = '\0';
    // Loaded once, so both comparisons below see the same role even if the setting changes
    // meanwhile.
    const int role = g_NetSettings.Functionality.load();
    int n;
    if (role == NET_CLIENT) {
        size_t len = strlen(g_NetSettings.RemoteServerIP);
        int slash = len > 0 && g_NetSettings.RemoteServerIP[len - 1] == '/';
        n = snprintf(out, (size_t)size, "http://%s%s", g_NetSettings.RemoteServerIP, slash ? "" : "/");
    } else if (role == NET_SERVER) {
        n = snprintf(out, (size_t)size, "http://127.0.0.1:%d/", g_NetSettings.ListeningPort.load());
    } else {
        return 0;
    }
    if (n < 0 || n >= size)
        return 1;
    char *cur = out + n;
    char *end = out + size;
    n += snprintf(cur, (size_t)(end - cur), "?user=");
    // Measured from the text itself, because snprintf returns the uncut length and could put the
    // cursor past the end.
    cur = out + strlen(out);
    INET_UrlEncode(g_NetSettings.UserName, &cur, end, nullptr);
    // "&call=" needs six characters and a terminator, so at least seven bytes must remain. This
    // relies on the encoder having moved cur past the user name.
    if (end - cur > 6) {
        cur += snprintf(cur, (size_t)(end - cur), "&call=");
        INET_UrlEncode(g_NetSettings.Callsign, &cur, end, nullptr);
    }
    return 1;
}

int Help_ListenPageUrl(char *out, int size)
{
    char base[HELP_SERVER_URL_SIZE];
    if (!Help_ServerPagesUrl(base, sizeof base))
        return 0;
    // The same address and query with the listening page's path before the query.
    const char *q = strchr(base, '?');
    const int at = q ? (int)(q - base) : (int)strlen(base);
    snprintf(out, (size_t)size, "%.*sListen.htm%s", at, base, q ? q : "");
    return 1;
}

// Does nothing when the role has no server pages; only a failed browser start is logged.
void Help_OpenListenPage()
{
    char url[HELP_SERVER_URL_SIZE];
    if (!Help_ListenPageUrl(url, sizeof url))
        return;
    if (!Browser_Open(url, nullptr, 0))
        DebugPrint(DBG_ERROR, "Failed to open '%s'", url);
}

void Help_OpenServerPages()
{
    char url[HELP_SERVER_URL_SIZE];
    if (!Help_ServerPagesUrl(url, sizeof url))
        return;
    // The URL is already complete and encoded, so it is passed without an anchor and without file
    // conversion.
    if (!Browser_Open(url, nullptr, 0))
        DebugPrint(DBG_ERROR, "Failed to open '%s'", url);
}
