// Command line: the options both the window and the headless program take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

// Feeds short argument lists to CommandLine_Parse and compares the action, the options and the
// error text. Parse puts a program name in front, calls the parser and gathers its results in a
// Parsed. One test walks a table of such lists, the other checks the command line that is kept as
// a single string.
struct Parsed {
    CommandLineAction action;
    FrameOptions opt;
    std::string error;
};

Parsed Parse(std::vector<const char *> args)
{
    // The parser expects the program name first, as main() receives it, so two arguments make a
    // count of 3.
    args.insert(args.begin(), "dalvenor");
    Parsed p;
    char err[COMMAND_LINE_ERROR_SIZE];
    p.opt.headless = 0;
    p.action = CommandLine_Parse((int)args.size(), const_cast<char **>(args.data()), &p.opt, err, sizeof err);
    p.error = err;
    return p;
}

TEST(CommandLine, OptionsAndActions)
{
    struct Case {
        std::vector<const char *> args;
        CommandLineAction action;
        int headless;
        const char *config; // nullptr: none
        const char *error;  // a part of the error text
    } cases[] = {
        {{}, CMDLINE_RUN, 0, nullptr, ""},
        {{"--headless", "--config", "/tmp/a"}, CMDLINE_RUN, 1, "/tmp/a", ""},
        {{"--config=/tmp/b", "/debug"}, CMDLINE_RUN, 0, "/tmp/b", ""},
        {{"--config", "/debug"}, CMDLINE_RUN, 0, "/debug", ""}, // the folder, not the switch
        {{"--print-config", "--config", "/tmp/c"}, CMDLINE_PRINT_CONFIG, 0, "/tmp/c", ""},
        {{"--headless", "--help"}, CMDLINE_HELP, 1, nullptr, ""},
        {{"-h"}, CMDLINE_HELP, 0, nullptr, ""},
        {{"--version"}, CMDLINE_VERSION, 0, nullptr, ""},
        {{"--config"}, CMDLINE_ERROR, 0, nullptr, "--config needs a folder"},
        {{"--config="}, CMDLINE_ERROR, 0, nullptr, "--config needs a folder"},
        {{"--headles"}, CMDLINE_ERROR, 0, nullptr, "unknown argument '--headles'"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const char *a : c.args)
            line += std::string(a) + " ";
        SCOPED_TRACE(line);
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.action, c.action);
        // The options are not compared after an error; only a part of the message has to match, so
        // its wording around that part may change.
        if (c.action == CMDLINE_ERROR) {
            EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
            continue;
        }
        EXPECT_EQ(p.opt.headless, c.headless);
        // Null becomes "(none)" on both sides, so a missing folder matches an expected nullptr and
        // a failure prints readable text.
        EXPECT_STREQ(p.opt.configDir ? p.opt.configDir : "(none)", c.config ? c.config : "(none)");
    }
}

TEST(CommandLine, KeepsTheLineForTheRunLogSwitch)
{
    Parsed p = Parse({"--config", "/tmp/with blank", "/debug"});
    // Only the argument with a blank gets quotes; without them it would read as two arguments.
    EXPECT_STREQ(p.opt.commandLine, "dalvenor --config \"/tmp/with blank\" /debug");
}

} // namespace

TEST(CommandLine, DecodeAudioTakesAFileAndAPitchInThePassband)
{
    struct Case {
        std::vector<const char *> args;
        CommandLineAction action;
        const char *file;
        int pitch;
        const char *error; // a part of the error text
    } cases[] = {
        {{"--decode-audio", "rec.wav"}, CMDLINE_DECODE_AUDIO, "rec.wav", 0, ""},
        {{"--decode-audio", "rec.wav", "--pitch", "650"}, CMDLINE_DECODE_AUDIO, "rec.wav", 650, ""},
        {{"--pitch", "3000", "--decode-audio", "a b.wav"}, CMDLINE_DECODE_AUDIO, "a b.wav", 3000, ""},
        {{"--decode-audio"}, CMDLINE_ERROR, nullptr, 0, "--decode-audio needs a file"},
        {{"--decode-audio", ""}, CMDLINE_ERROR, nullptr, 0, "--decode-audio needs a file"},
        {{"--decode-audio", "r.wav", "--pitch"}, CMDLINE_ERROR, nullptr, 0, "--pitch needs a pitch"},
        {{"--decode-audio", "r.wav", "--pitch", "199"}, CMDLINE_ERROR, nullptr, 0, "200 to 3000"},
        {{"--decode-audio", "r.wav", "--pitch", "3001"}, CMDLINE_ERROR, nullptr, 0, "200 to 3000"},
        {{"--decode-audio", "r.wav", "--pitch", "650Hz"}, CMDLINE_ERROR, nullptr, 0, "--pitch needs a pitch"},
        {{"--headless", "--pitch", "650"}, CMDLINE_ERROR, nullptr, 0, "--pitch goes with --decode-audio"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const char *a : c.args)
            line += std::string(a) + " ";
        SCOPED_TRACE(line);
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.action, c.action);
        if (c.action == CMDLINE_ERROR) {
            EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
            continue;
        }
        EXPECT_STREQ(p.opt.decodeAudio, c.file);
        EXPECT_EQ(p.opt.decodePitch, c.pitch);
    }
}
