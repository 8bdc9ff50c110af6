// The built-in pages: templates compiled into the program, the $NAME$
// placeholders and the include directive; see http_server.h.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "keyer/audio_cw_decoder.h"
#include "text/keyword.h"
#include "text/text.h"
#include "util/utl.h"
#include "web/http_server.h"

// Maps a request path to a compiled-in page or script and turns that text into response text.
// HttpSrv_FindTemplate picks the text; HttpSrv_ExpandTemplate copies it into the caller's output
// window, handing placeholders to Replace and include directives to HttpSrv_ServerSideInclude,
// which calls HttpSrv_FindTemplate again for the named file. Progress lives in the caller's
// template and output pointers, so a page larger than one window can be expanded over several
// calls. The only state kept here is the radio reader, which has to be set before frequency and
// mode can show real values.
#define HTTP_EXPAND_MIN_WINDOW 256 // a smaller window gets nothing
// Tested before each step of the expander: copying one plain character from a window of 9 leaves 8
// bytes, enough for the closing "\r\n\r\n" and the terminator.
#define HTTP_EXPAND_RESERVE 9      // the expander stops this close to the window end
#define HTTP_CLOCK_ROOM 10         // $DATE$ and $TIME$ need more room than this
// Size of the buffer handed to the radio reader, terminator included.
#define HTTP_MODE_NAME_SIZE 24
// Where the pages' "Dalvenor" link points.
#define DALVENOR_HOME_PAGE "https://dalvenor.org/"

static const char kStyles[] =
    "pre { font-family: monospace, monospace; }\r\n"
    "code { font-family: monospace, monospace; font-size: 22px; }\r\n"
    "\r\n";

static const char kMainPage[] =
    "<!doctype html>\r\n"
    "<html><head>\r\n"
    "<title>Dalvenor Web Server - Main Page</title>\r\n"
    "<style type=\"text/css\" src=\"HeadStyles.css\"></style>\r\n"
    "<script src=\"LiveData.js\" defer></script>\r\n"
    "</head><body>\r\n"
    "<h2>Dalvenor Web Server - Main Page</h2>\r\n"
    "<p>This site is hosted by the <a href=\"" DALVENOR_HOME_PAGE "\">Dalvenor</a>.<BR>\r\n"
    "<audio controls preload=\"none\"><source src=\"/LiveAudio.ogg\" type=\"audio/ogg\"></audio>\r\n"
    "<div id=\"LiveData\">No 'live data', waiting for Javascript.<br><br></div>\r\n"
    "<p>See also: <a href=\"links.htm\">Links</a>, <a href=\"WebAudio.htm\">Web Audio test</a>.</p>\r\n"
    "</body></html>\r\n"
    "\r\n";

// The pages that load this script need an element with the id LiveData. The first request goes out
// one second after loading, so the "waiting" text shows until then; a reply other than 200 leaves
// the previous content in place.
static const char kLiveDataJs[] =
    "function getData() {\r\n"
    "  var xhr = new XMLHttpRequest();\r\n"
    "  xhr.open('GET', 'LiveData.htm', true);\r\n"
    "  xhr.onload = function() {\r\n"
    "    if (xhr.status === 200) {\r\n"
    "      document.getElementById('LiveData').innerHTML = xhr.responseText;\r\n"
    "    }\r\n"
    "  };\r\n"
    "  xhr.send();\r\n"
    "}\r\n"
    "setInterval(getData, 1000);\r\n";

static const char kLiveData[] =
    "<pre><code>"
    "User Name       : $USER$\r\n"
    "User Callsign   : $CALL$\r\n"
    "Permissions     : $PERM$\r\n"
    "Radio tuned to  : $FREQ$ in $MODE$\r\n"
    "Date and time   : $DATE$ $TIME$\r\n"
    "Decoded CW      : $RXCW$\r\n"
    "</code></pre>";

// Takes the first audio and button elements and the one with id "volume", so the page must load it
// deferred. Browsers may keep an audio context suspended until the user acts, hence the resume
// inside the click handler. The button must start with data-playing "false", since any value but
// "true" or "false" matches neither branch. The slider value is the gain itself: 1 leaves the
// level alone, 2 doubles the amplitude.
static const char kWebAudioJs[] =
    "const AudioContext = window.AudioContext || window.webkitAudioContext;\r\n"
    "const audioContext = new AudioContext();\r\n"
    "const audioElement = document.querySelector('audio');\r\n"
    "const track = audioContext.createMediaElementSource(audioElement);\r\n"
    "const gainNode = audioContext.createGain();\r\n"
    "track.connect(gainNode).connect(audioContext.destination);\r\n"
    "const playButton = document.querySelector('button');\r\n"
    "playButton.addEventListener('click', function() {\r\n"
    "  if (audioContext.state === 'suspended') {\r\n"
    "    audioContext.resume();\r\n"
    "  }\r\n"
    "  if (this.dataset.playing === 'false') {\r\n"
    "    audioElement.play();\r\n"
    "    this.dataset.playing = 'true';\r\n"
    "  } else if (this.dataset.playing === 'true') {\r\n"
    "    audioElement.pause();\r\n"
    "    this.dataset.playing = 'false';\r\n"
    "  }\r\n"
    "}, false);\r\n"
    "audioElement.addEventListener('ended', function() {\r\n"
    "  playButton.dataset.playing = 'false';\r\n"
    "}, false);\r\n"
    "const volumeControl = document.querySelector('#volume');\r\n"
    "volumeControl.addEventListener('input', function() {\r\n"
    "  gainNode.gain.value = this.value;\r\n"
    "}, false);\r\n";

static const char kWebAudioPage[] =
    "<!doctype html>\r\n"
    "<html><head>\r\n"
    "<title>Dalvenor Web Server - Main Page</title>\r\n"
    "<style type=\"text/css\"></style>\r\n"
    "<script src=\"LiveData.js\" defer></script>\r\n"
    "<script src=\"WebAudio.js\" defer></script>\r\n"
    "</head><body>\r\n"
    "<h2>Dalvenor Web Server - Web Audio Test</h2>\r\n"
    "<p>This site is hosted by the <a href=\"" DALVENOR_HOME_PAGE "\">Dalvenor</a>.<BR>\r\n"
    "<audio src=\"/LiveAudio.ogg\" type=\"audio/ogg\"></audio>\r\n"
    "<button data-playing=\"false\" role=\"switch\" aria-checked=\"false\"><span>Play/Pause</span></button>\r\n"
    "<input type=\"range\" id=\"volume\" min=\"0\" max=\"2\" value=\"1\" step=\"0.01\">\r\n"
    "<div id=\"LiveData\">No 'live data', waiting for Javascript.<br><br></div>\r\n"
    "See also: <a href=\"links.htm\">Links</a>, <a href=\"WebAudio.htm\">Web Audio test</a>.\r\n"
    "</body></html>\r\n"
    "\r\n";

// The "Links" page the main page and the Web Audio test point to: the
// station's own pages and the program's home page.
static const char kLinksPage[] =
    "<!doctype html>\r\n"
    "<html><head>\r\n"
    "<title>Dalvenor Web Server - Links</title>\r\n"
    "</head><body>\r\n"
    "<h2>Dalvenor Web Server - Links</h2>\r\n"
    "<ul>\r\n"
    "<li><a href=\"/\">Main page</a> (live data and the receiver as Ogg/Vorbis)</li>\r\n"
    "<li><a href=\"Listen.htm\">Listen</a> (the receiver without delay)</li>\r\n"
    "<li><a href=\"WebAudio.htm\">Web Audio test</a></li>\r\n"
    "<li><a href=\"" DALVENOR_HOME_PAGE "\">Dalvenor</a> on the web</li>\r\n"
    "</ul>\r\n"
    "</body></html>\r\n";

// The worklet code sits in a text/plain script so the browser does not run it; startListening
// loads it as a module from a Blob. At 8 kHz the starting target of 1200 samples is 150 ms; an
// underrun adds 50 ms up to 500 ms, and 3750 quiet quanta (10 s at 48 kHz with 128 frames each)
// take 10 ms off, down to 100 ms. The ring index is masked with 16383, so the ring length must
// stay a power of two. Decoding example: byte 0xD5 becomes 0x80 after the XOR, segment 0, giving
// +8/32768.
static const char kListenPage[] =
    "<!doctype html>\r\n"
    "<html><head>\r\n"
    "<title>Dalvenor Web Server - Listen</title>\r\n"
    "<script src=\"LiveData.js\" defer></script>\r\n"
    "</head><body>\r\n"
    "<h2>Dalvenor Web Server - Listen</h2>\r\n"
    "<p>The receiver without delay: <button id=\"listen\" data-playing=\"false\">Start</button> <span id=\"state\">stopped</span></p>\r\n"
    "<div id=\"LiveData\">No 'live data', waiting for Javascript.<br><br></div>\r\n"
    "<script id=\"worklet\" type=\"text/plain\">\r\n"
    "// Decodes A-law, resamples 8 kHz to the context's rate and keeps a small\r\n"
    "// jitter buffer: playback starts at the target level, a single sample is\r\n"
    "// dropped or repeated when the level drifts out of bounds, an underrun\r\n"
    "// starts over with a larger target.\r\n"
    "class AlawPlayer extends AudioWorkletProcessor {\r\n"
    "  constructor() {\r\n"
    "    super();\r\n"
    "    this.table = new Float32Array(256);\r\n"
    "    for (let c = 0; c < 256; ++c) {\r\n"
    "      const a = c ^ 0x55, m = (a & 0x0f) << 4, seg = (a & 0x70) >> 4;\r\n"
    "      const v = seg === 0 ? m + 8 : (m + 0x108) << (seg - 1);\r\n"
    "      this.table[c] = ((a & 0x80) ? v : -v) / 32768;\r\n"
    "    }\r\n"
    "    this.ring = new Float32Array(16384);\r\n"
    "    this.w = 0; this.pos = 0; this.playing = false;\r\n"
    "    this.target = 1200; this.step = 8000 / sampleRate;\r\n"
    "    this.underruns = 0; this.drops = 0; this.inserts = 0; this.quanta = 0; this.stable = 0;\r\n"
    "    this.port.onmessage = (e) => {\r\n"
    "      const a = new Uint8Array(e.data);\r\n"
    "      for (let i = 0; i < a.length; ++i) this.ring[(this.w + i) & 16383] = this.table[a[i]];\r\n"
    "      this.w += a.length;\r\n"
    "      if (this.w - this.pos > 12000) this.pos = this.w - this.target;\r\n"
    "    };\r\n"
    "  }\r\n"
    "  process(inputs, outputs) {\r\n"
    "    const out = outputs[0][0];\r\n"
    "    const level = this.w - this.pos;\r\n"
    "    if (!this.playing && level >= this.target) this.playing = true;\r\n"
    "    let sum = 0;\r\n"
    "    if (this.playing) {\r\n"
    "      if (level > 2 * this.target) { this.pos += 1; this.drops++; }\r\n"
    "      else if (level < this.target / 2 && level > 2) { this.pos -= 1; this.inserts++; }\r\n"
    "      for (let i = 0; i < out.length; ++i) {\r\n"
    "        if (this.w - this.pos < 2) {\r\n"
    "          out[i] = 0;\r\n"
    "          if (this.playing) {\r\n"
    "            this.playing = false; this.underruns++; this.stable = 0;\r\n"
    "            this.target = Math.min(this.target + 400, 4000);\r\n"
    "          }\r\n"
    "          continue;\r\n"
    "        }\r\n"
    "        const k = Math.floor(this.pos), f = this.pos - k;\r\n"
    "        const x = this.ring[k & 16383], y = this.ring[(k + 1) & 16383];\r\n"
    "        out[i] = x + (y - x) * f;\r\n"
    "        sum += out[i] * out[i];\r\n"
    "        this.pos += this.step;\r\n"
    "      }\r\n"
    "      if (++this.stable > 3750 && this.target > 800) { this.target -= 80; this.stable = 0; }\r\n"
    "    } else {\r\n"
    "      out.fill(0);\r\n"
    "    }\r\n"
    "    if ((++this.quanta & 7) === 0)\r\n"
    "      this.port.postMessage({ t: currentTime, rms: Math.sqrt(sum / out.length), level: this.w - this.pos,\r\n"
    "        target: this.target, underruns: this.underruns, drops: this.drops, inserts: this.inserts,\r\n"
    "        received: this.w });\r\n"
    "    return true;\r\n"
    "  }\r\n"
    "}\r\n"
    "registerProcessor('alaw-player', AlawPlayer);\r\n"
    "</script>\r\n"
    "<script>\r\n"
    "var listen = { ctx: null, ws: null, node: null, stats: null, clickedAt: 0, heardAt: 0 };\r\n"
    "function show(text) { document.getElementById('state').textContent = text; }\r\n"
    "async function startListening() {\r\n"
    "  listen.clickedAt = performance.now();\r\n"
    "  listen.heardAt = 0;\r\n"
    "  listen.ctx = new AudioContext({ latencyHint: 'interactive' });\r\n"
    "  const code = document.getElementById('worklet').textContent;\r\n"
    "  await listen.ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'application/javascript' })));\r\n"
    "  listen.node = new AudioWorkletNode(listen.ctx, 'alaw-player', { outputChannelCount: [1] });\r\n"
    "  listen.node.connect(listen.ctx.destination);\r\n"
    "  listen.node.port.onmessage = function(e) {\r\n"
    "    listen.stats = e.data;\r\n"
    "    if (!listen.heardAt && e.data.rms > 0.01) listen.heardAt = performance.now();\r\n"
    "  };\r\n"
    "  const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/LiveAudio.ws' + location.search;\r\n"
    "  listen.ws = new WebSocket(url);\r\n"
    "  listen.ws.binaryType = 'arraybuffer';\r\n"
    "  listen.ws.onmessage = function(e) { listen.node.port.postMessage(e.data, [e.data]); };\r\n"
    "  listen.ws.onopen = function() { show('listening'); };\r\n"
    "  listen.ws.onclose = function() { show('stopped'); };\r\n"
    "}\r\n"
    "function stopListening() {\r\n"
    "  if (listen.ws) listen.ws.close(1000);\r\n"
    "  if (listen.ctx) listen.ctx.close();\r\n"
    "  listen.ws = null; listen.ctx = null; listen.node = null;\r\n"
    "  show('stopped');\r\n"
    "}\r\n"
    "document.getElementById('listen').addEventListener('click', function() {\r\n"
    "  if (this.dataset.playing === 'false') { this.dataset.playing = 'true'; this.textContent = 'Stop'; startListening(); }\r\n"
    "  else { this.dataset.playing = 'false'; this.textContent = 'Start'; stopListening(); }\r\n"
    "});\r\n"
    "</script>\r\n"
    "<p>See also: <a href=\"/\">Main page</a>.</p>\r\n"
    "</body></html>\r\n";

// HttpSrv_ServerSideInclude compares against these numbers directly, so renumbering an entry means
// changing the tests there too. The null entry ends the table.
static const KeywordTable kSsiCommands[] = {{"include", 1}, {"exec", 2}, {"echo", 3}, {nullptr, 0}};
static const KeywordTable kSsiParameters[] = {{"file", 1}, {"virtual", 2}, {"cgi", 3}, {"cmd", 4}, {nullptr, 0}};

static HttpSrvRadioReader s_radio = nullptr;
static std::atomic<const AudioCwDecoder *> s_decoder{nullptr};

void HttpSrv_SetRadioReader(HttpSrvRadioReader reader) { s_radio = reader; }
void HttpSrv_SetAudioDecoder(const AudioCwDecoder *decoder) { s_decoder.store(decoder); }

// The live data's decoded signals: "<pitch> Hz: <newest text>", one per
// line, "none" without any. The texts are Morse characters; anything the
// page could take for markup is left out all the same.
static void DecodedSignals(TextWindow *w)
{
    const AudioCwDecoder *d = s_decoder.load();
    int shown = 0;
    for (int c = 0; d && c < ACWD_MAX_CHANNELS; ++c) {
        const AcwdChannel &ch = d->Ch[c];
        if (!ch.Active.load(std::memory_order_acquire))
            continue;
        char text[HTTP_LIVE_CW_CHARS + 1], clean[HTTP_LIVE_CW_CHARS + 1];
        AudioCwDecoder_NewestText(d, c, text, sizeof text);
        int n = 0;
        for (const char *t = text; *t; ++t)
            if (*t != '<' && *t != '>' && *t != '&' && *t != '"')
                clean[n++] = *t;
        clean[n] = '\0';
        if (n == 0)
            continue;
        Text_Format(w, "%s%d Hz: %s", shown ? "\r\n                  " : "", (ch.Pitch_cHz.load() + 50) / 100, clean);
        ++shown;
    }
    if (!shown)
        Text_Append(w, "none");
}

const char *HttpSrv_FindTemplate(const char *path)
{
    switch (HttpSrv_FileNumber(path)) {
    case HTTP_FILE_STYLES: return kStyles;
    case HTTP_FILE_MAIN: return kMainPage;
    case HTTP_FILE_STATISTICS: return "";
    case HTTP_FILE_LIVEDATA_JS: return kLiveDataJs;
    case HTTP_FILE_LIVEDATA: return kLiveData;
    case HTTP_FILE_WEBAUDIO_JS: return kWebAudioJs;
    case HTTP_FILE_WEBAUDIO: return kWebAudioPage;
    case HTTP_FILE_LISTEN: return kListenPage;
    case HTTP_FILE_LINKS: return kLinksPage;
    default: return nullptr;
    }
}

static int IsUpperOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "$" + an upper-case letter + three upper-case letters or digits + "$", and
// the character after the four is not itself one of them.
static int IsPlaceholder(const char *t)
{
    // The tests run left to right and stop at the first mismatch, so a terminator inside the six
    // characters ends the check before anything behind it is read.
    if (t[0] != '$' || !(t[1] >= 'A' && t[1] <= 'Z'))
        return 0;
    for (int i = 2; i <= 4; ++i)
        if (!IsUpperOrDigit(t[i]))
            return 0;
    // "$USER$" passes; "$USERS$" fails here because t[5] is "S", and is then copied as plain text.
    return t[5] == '$';
}

static void Replace(HttpConnection *hc, const char *name, TextWindow *w)
{
    const HttpSession *s = hc->session;
    if (strncmp(name, "USER", 4) == 0) {
        Text_Append(w, s ? s->user_name : "");
    } else if (strncmp(name, "CALL", 4) == 0) {
        Text_Append(w, s ? s->callsign : "");
    } else if (strncmp(name, "PERM", 4) == 0) {
        Text_Format(w, "%d", s ? s->permission : -1);
    } else if (strncmp(name, "CLIP", 4) == 0) {
        if (s)
            Text_Format(w, "%d.%d.%d.%d", s->address[0], s->address[1], s->address[2], s->address[3]);
    } else if (strncmp(name, "SESS", 4) == 0) {
        Text_Append(w, s ? s->session_id : "");
    } else if (strncmp(name, "FREQ", 4) == 0 || strncmp(name, "MODE", 4) == 0) {
        const int freq = name[0] == 'F';
        if (!hc->server) {
            Text_Append(w, freq ? "-FREQ-" : "-MODE-");
            return;
        }
        double hz = 0.0;
        char mode[HTTP_MODE_NAME_SIZE] = "";
        if (!s_radio || !s_radio(&hz, mode, (int)sizeof mode)) {
            Text_Append(w, "unknown");
            return;
        }
        if (freq)
            Text_Format(w, "%.5lf MHz", hz * 1e-6);
        else
            Text_Append(w, mode);
    } else if (strncmp(name, "RXCW", 4) == 0) {
        DecodedSignals(w);
    } else if (strncmp(name, "DATE", 4) == 0 || strncmp(name, "TIME", 4) == 0) {
        if (w->end - w->cursor > HTTP_CLOCK_ROOM) {
            char text[32];
            FormatTime(name[0] == 'D' ? "YYYY-MM-DD" : "hh:mm:ss", UtcNow(), text, sizeof text);
            Text_Append(w, text);
        }
    }
    // any other name: dropped
}

// Handles one directive such as <!--#include file="LiveData.htm"-->. It works on a local copy of
// the template position and on its own window, and stores both back only on success. On a return
// of 0 the caller's pointers are unchanged, and the caller copies the directive out as ordinary
// text.
int HttpSrv_ServerSideInclude(HttpConnection *hc, const char **tpl, char **out, char *end)
{
    const char *t = *tpl;
    if (strncmp(t, "<!--#", 5) != 0)
        return 0;
    t += 5;
    char *const start = *out;
    TextWindow w = {*out, end};
    const int command = Kw_Lookup(&t, kSsiCommands);
    Text_SkipBlanks(&t);
    int param = Kw_Lookup(&t, kSsiParameters);
    char value[HTTP_SSI_VALUE_MAX + 1];
    // Runs once per name=value pair, so one directive can insert several texts in a row. Any other
    // lookup result ends the loop, and the check for "-->" then decides.
    while (param == 1 || param == 2 || param == 3 || param == 4) {
        if (*t != '=')
            break;
        ++t;
        // The value: one token, quoted or not.
        int n = 0;
        if (*t == '"') {
            ++t;
            // Stopping at a line end keeps an unclosed quote from swallowing the rest of the
            // template.
            while (*t && *t != '"' && *t != '\r' && *t != '\n') {
                // An overlong value is clipped, but t still moves over all of it, so parsing
                // resumes behind the value. The one extra byte in the array holds the terminator
                // when n reaches the maximum.
                if (n < HTTP_SSI_VALUE_MAX)
                    value[n++] = *t;
                ++t;
            }
            if (*t == '"')
                ++t;
        } else {
            // The test for "-->" lets an unquoted value touch the end of the directive:
            // file=LiveData.htm--> yields "LiveData.htm".
            while (*t && *t != ' ' && *t != '\r' && *t != '\n' && !(t[0] == '-' && t[1] == '-' && t[2] == '>')) {
                if (n < HTTP_SSI_VALUE_MAX)
                    value[n++] = *t;
                ++t;
            }
        }
        value[n] = '\0';
        // Tested only after the value has been read, so that t stands behind it for the "-->"
        // check. Text already inserted by an earlier file or virtual of the same directive is kept
        // if "-->" follows.
        if (command != 1 || param == 3 || param == 4)
            break; // exec, echo, cgi and cmd produce nothing
        const char *inc = HttpSrv_FindTemplate(value);
        if (inc)
            Text_Append(&w, inc); // inserted as it is: its placeholders stay
        Text_SkipBlanks(&t);
        param = Kw_Lookup(&t, kSsiParameters);
    }
    Text_SkipBlanks(&t);
    // Text may already have been inserted when the end marker turns out to be missing. Putting the
    // terminator back at start hides it, and as *out was not moved, the next write goes over it.
    if (strncmp(t, "-->", 3) != 0 || w.cursor == start) {
        *start = '\0'; // not a directive, or it wrote nothing: taken back
        return 0;
    }
    *tpl = t + 3;
    *out = w.cursor;
    return (int)(w.cursor - start);
}

// Expands as much of the template as fits and returns the number of characters written. Afterwards
// *tpl points at the first character not yet handled and *out at the terminator, so the caller can
// go on with a fresh window until *tpl reaches the end of the template. A return of 0 means either
// that the template is finished or that the window was under 256 bytes; in the second case nothing
// moves, and repeating the call with the same window makes no progress.
int HttpSrv_ExpandTemplate(HttpConnection *hc, const char **tpl, char **out, char *end)
{
    char *const start = *out;
    if (!tpl || !*tpl || end - start < HTTP_EXPAND_MIN_WINDOW)
        return 0;
    TextWindow w = {*out, end};
    const char *t = *tpl;
    while (w.end - w.cursor >= HTTP_EXPAND_RESERVE && *t) {
        *w.cursor = '\0';
        if (*t == '$' && IsPlaceholder(t)) {
            Replace(hc, t + 1, &w);
            // Skips "$", four characters and "$", whether or not Replace wrote anything, so an
            // unknown name such as $ABCD$ vanishes from the page.
            t += 6;
            continue;
        }
        if (t[0] == '<' && t[1] == '!' && strncmp(t, "<!--#", 5) == 0) {
            // A separate pointer, so the window's cursor moves only once the directive has
            // succeeded.
            char *o = w.cursor;
            // On success t stands behind "-->" and the inserted text is not scanned again, so a
            // text that includes itself goes only one level deep. On failure t still points at
            // "<", which is copied below; the rest of the directive then passes through the loop,
            // where placeholders inside it are still replaced.
            if (HttpSrv_ServerSideInclude(hc, &t, &o, w.end) > 0) {
                w.cursor = o;
                continue;
            }
        }
        Text_AppendChar(&w, *t++);
    }
    // The first test keeps cursor[-1] from reading before the buffer, and makes a call on a
    // finished template return 0 instead of adding blank lines. kLiveData, which ends in "</pre>",
    // gets the line ends; the main page already ends in a newline and gets none.
    if (w.cursor > start && w.cursor[-1] != '\n')
        Text_Append(&w, "\r\n\r\n");
    *w.cursor = '\0';
    *tpl = t;
    *out = w.cursor;
    return (int)(w.cursor - start);
}
