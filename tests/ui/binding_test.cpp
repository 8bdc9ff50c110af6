// Choice lists and the settings binding of every control: fill from the
// settings, change as the user would, read back.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include "audio/audio_settings.h"
#include "keyer/keyer_config.h"
#include "keyer/paddle_keyer.h"
#include "net/cwnet.h"
#include "net/net_settings.h"
#include "ui/choice_list.h"
#include "ui_test_util.h"

using namespace uitest;

namespace {

// Each case fills a fresh combo box from up to three joined lists, then translates the shown text
// back to its number. This covers both directions the form needs: a setting to an entry when
// filling, an entry to a setting when reading.
TEST(ChoiceList, FillSelectsTheValueOrTheFirstEntryAndLookupFindsValues)
{
    // A QComboBox can't be built before the QApplication exists, and this plain TEST has no window
    // fixture to see to it.
    App();
    struct Case {
        const char *what;
        // The lists are joined in the order a, b, c, with nullptr for an unused place. The order
        // matters to the user: the keying case puts the radio outputs before the keyer outputs.
        const ChoiceList *a, *b, *c;
        int value;
        // 0 means the value is in none of the lists. The box then shows its first entry: input
        // value 1 belongs to an output line, so the input list falls back to "NONE".
        int fill_ok;
        const char *shown;
        // Entries over all joined lists. The supply list has 9: "NONE" plus four output lines,
        // each plain and inverted.
        int count;
    } cases[] = {
        {"input, keyer CTS", &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs, 5, 1,
         "CTS (DE-9 pin 8) on KEYER port", 17},
        {"input, inverted radio RI", &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs, -13, 1,
         "RI  (DE-9 pin 9) on RADIO port, INVERTED", 17},
        {"input, none", &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs, 0, 1, "NONE", 17},
        {"input, an output number", &kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs, 1, 0, "NONE", 17},
        {"supply, inverted keyer DTR", &kChoiceNone, &kChoiceKeyerOutputs, &kChoiceRadioOutputs, -1, 1,
         "DTR (DE-9 pin 4) on KEYER port, INVERTED", 9},
        {"keying, radio first", &kChoiceNone, &kChoiceRadioOutputs, &kChoiceKeyerOutputs, 8, 1,
         "DTR (DE-9 pin 4) on RADIO port", 9},
        {"key type mode A", &kChoiceKeyTypes, nullptr, nullptr, 3, 1, "Paddle, IAMBIC MODE A", 4},
        {"key type unknown", &kChoiceKeyTypes, nullptr, nullptr, 7, 0, "None (no CW key)", 4},
        {"TXD 960", &kChoiceTxdSidetone, nullptr, nullptr, 960, 1, "960 Hz", 3},
        {"sidetone 500", &kChoiceAudioSidetone, nullptr, nullptr, 500, 1, "500 Hz", 11},
        {"sidetone 730 not listed", &kChoiceAudioSidetone, nullptr, nullptr, 730, 0, "None", 11},
        {"rise 20", &kChoiceRiseTime, nullptr, nullptr, 20, 1, "20 ms (very soft)", 6},
        {"baud 76800", &kChoiceBaudrates, nullptr, nullptr, 76800, 1, "76800", 5},
    };
    for (const Case &c : cases) {
        QComboBox box;
        EXPECT_EQ(ChoiceList_Fill(&box, c.a, c.b, c.c, c.value), c.fill_ok) << c.what;
        EXPECT_EQ(box.currentText().toStdString(), c.shown) << c.what;
        EXPECT_EQ(box.count(), c.count) << c.what;
        // After a failed fill the box shows the first entry, whose number differs from the value
        // asked for (key type 7 shows the "None" entry), so the way back is checked for listed
        // values only.
        if (c.fill_ok) {
            EXPECT_EQ(ChoiceList_Lookup(box.currentText(), c.a, c.b, c.c), c.value) << c.what;
        }
        // An unknown text gives a marker of its own instead of 0, because 0 is a real choice
        // ("NONE").
        EXPECT_EQ(ChoiceList_Lookup("no such entry", c.a, c.b, c.c), CHOICE_NO_MATCH) << c.what;
    }
    // Order: none, keyer outputs, radio outputs for the supply list.
    QStringList texts;
    QList<int> values;
    ChoiceList_Build(&kChoiceNone, &kChoiceKeyerOutputs, &kChoiceRadioOutputs, &texts, &values);
    // A negative number is the same line inverted, and it directly follows its plain form: 1, -1,
    // 2, -2 on the keyer port, then 8, -8, 9, -9 on the radio port.
    EXPECT_EQ(values, (QList<int>{0, 1, -1, 2, -2, 8, -8, 9, -9}));
}

// Filling searches by value and lookup searches by text, so a duplicate of either within a list
// would make one entry unreachable or turn it into another on the way back.
TEST(ChoiceList, EveryListHasUniqueTextsAndValues)
{
    // Lists are checked one at a time; texts or values shared between two lists that are joined
    // later would not show up here.
    for (const ChoiceList *l : {&kChoiceNone, &kChoiceKeyerInputs, &kChoiceRadioInputs, &kChoiceKeyerOutputs,
                                &kChoiceRadioOutputs, &kChoiceKeyTypes, &kChoiceTxdSidetone, &kChoiceAudioSidetone,
                                &kChoiceRiseTime, &kChoiceBaudrates}) {
        QStringList texts;
        QList<int> values;
        ChoiceList_Build(l, nullptr, nullptr, &texts, &values);
        // removeDuplicates returns how many strings it took out, so 0 means all were different.
        EXPECT_EQ(texts.removeDuplicates(), 0) << texts.join(",").toStdString();
        QList<int> sorted = values;
        // Sorting brings equal values next to each other, which is what adjacent_find needs; it
        // returns end when no neighbours are equal.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    }
}

class BindingTest : public WindowTest {};

// Every control: the value from the settings is shown, a user change reaches
// the setting.
TEST_F(BindingTest, EveryControlRoundTripsItsSetting)
{
    Open("[Keyer1]\nKeyerPortDevice=sim:/tmp/dalvenor-ui-nowhere-k\nComPort_IN=1\nRadioControlAndKeyingPort=-1\n"
         "DotInputSignal=-5\nDashInputSignal=11\nKeySupplySignal=2\nCwKeyingSignal=-9\nPTTControlSignal=1\n"
         "TestInputSignal=0\nRadioControlBaudrate=19200\nRadioCIVAddress=152\nMorseKeyType=3\nWordsPerMinute=18\n"
         "TxDelayTime_ms=40\nTxHangTime_ms=700\nSidetoneOnTXD=960\nAudioSidetone_Hz=730\nSidetoneRiseTime_ms=8\n"
         "AudioFlags=0\nAudioInGain_dB=7\nAudioOutGain_dB=-3\nSidetoneGain_dB=25\nNetworkTonesGain_dB=-20\n"
         "AudioOutputDevice=None\nAudioInputDevice=None\n"
         "[Network1]\nFunctionality=0\n[Network1Client]\nRemoteServerIP=radio.example:7355\nUserName=Max\nCallsign=DL0XY\n"
         "[Network1Server]\nListeningPort=7400\nAcceptUsers=Max:2\nHttpOptions=2\n");
    TKeyerMainForm *f = form_;
    KeyerConfig &c = g_KeyerConfig;
    AudioSettings &a = g_AudioSettings;
    // Shown.
    EXPECT_EQ(f->CB_MorseKeyPort->currentText(), "sim:/tmp/dalvenor-ui-nowhere-k");
    EXPECT_EQ(f->CB_RadioKeyingPort->currentText(), "NONE");
    EXPECT_EQ(f->CB_DotKeyInput->currentText(), "CTS (DE-9 pin 8) on KEYER port, INVERTED");
    EXPECT_EQ(f->CB_DashKeyInput->currentText(), "DSR (DE-9 pin 6) on RADIO port");
    EXPECT_EQ(f->CB_InputKeySupply->currentText(), "RTS (DE-9 pin 7) on KEYER port");
    EXPECT_EQ(f->CB_RadioCWKeying->currentText(), "RTS (DE-9 pin 7) on RADIO port, INVERTED");
    EXPECT_EQ(f->CB_RadioPTTControl->currentText(), "DTR (DE-9 pin 4) on KEYER port");
    EXPECT_EQ(f->CB_TestInput->currentText(), "NONE");
    EXPECT_EQ(f->CB_RadioCtrlBaudrate->currentText(), "19200");
    EXPECT_EQ(f->CB_CIV_Address->currentText(), "0x98"); // no entry: the number is shown
    EXPECT_EQ(f->CB_KeyType->currentText(), "Paddle, IAMBIC MODE A");
    EXPECT_EQ(f->TrackBar_WPM->value(), 18);
    EXPECT_EQ(f->Ed_WPM->text(), "18");
    EXPECT_EQ(f->Ed_TxDelayTime->text(), "40");
    EXPECT_EQ(f->Ed_TxHangTime->text(), "700");
    EXPECT_EQ(f->CB_SidetoneOnTXD->currentText(), "960 Hz");
    EXPECT_EQ(f->CB_SidetoneOnAudioOut->currentText(), "730 Hz");
    EXPECT_EQ(f->CB_SidetoneRiseTime->currentText(), "8 ms");
    EXPECT_FALSE(f->Chk_Audio_AllowNetwork->isChecked());
    EXPECT_EQ(f->SB_AudioInGain_dB->value(), -7);
    EXPECT_EQ(f->SB_AudioOutGain_dB->value(), 3);
    EXPECT_EQ(f->SB_SidetoneGain_dB->value(), -20); // 25 limited to +20
    EXPECT_EQ(a.SidetoneGain_dB.load(), 20);
    EXPECT_EQ(f->SB_NetworkTonesGain_dB->value(), 20);
    EXPECT_TRUE(f->Rbtn_NetworkOff->isChecked());
    EXPECT_EQ(f->Ed_RemoteServerIP->text(), "radio.example:7355");
    EXPECT_EQ(f->Ed_ClientUserName->text(), "Max");
    EXPECT_EQ(f->Ed_ClientCallsign->text(), "DL0XY");
    EXPECT_EQ(f->Ed_ServerListeningPort->text(), "7400");
    EXPECT_EQ(f->Ed_ServerAcceptUsers->text(), "Max:2");
    EXPECT_FALSE(f->Chk_ServerEnableHTTP->isChecked());
    EXPECT_EQ(f->Ed_ServerPwd->echoMode(), QLineEdit::Password);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(f->Ed_Mem[i]->text().toStdString(), c.Memory[i]);

    // Changed as a user would: chosen entries, typed texts, clicks.
    auto choose = [](QComboBox *b, const char *text) {
        int i = b->findText(QString::fromLatin1(text));
        ASSERT_GE(i, 0) << text;
        b->setCurrentIndex(i);
        emit b->activated(i);
    };
    choose(f->CB_RadioKeyingPort, "NONE");
    f->CB_MorseKeyPort->setEditText("sim:/tmp/dalvenor-ui-other");
    choose(f->CB_DotKeyInput, "RI  (DE-9 pin 9) on KEYER port");
    choose(f->CB_DashKeyInput, "DCD (DE-9 pin 1) on RADIO port, INVERTED");
    choose(f->CB_InputKeySupply, "NONE");
    choose(f->CB_RadioCWKeying, "DTR (DE-9 pin 4) on RADIO port");
    choose(f->CB_RadioPTTControl, "RTS (DE-9 pin 7) on RADIO port");
    choose(f->CB_TestInput, "DSR (DE-9 pin 6) on KEYER port");
    choose(f->CB_RadioCtrlBaudrate, "115200");
    f->CB_CIV_Address->setEditText("0xA4 (IC-705)");
    f->ReadIOControlsIntoSettings(); // the I/O Config tab acts through "Apply new settings and Start"
    EXPECT_EQ(c.ComPort_IN.load(), 1);
    EXPECT_STREQ(c.KeyerPortDevice, "sim:/tmp/dalvenor-ui-other");
    EXPECT_EQ(c.RadioControlAndKeyingPort.load(), -1);
    EXPECT_EQ(c.DotInputSignal.load(), 6);
    EXPECT_EQ(c.DashInputSignal.load(), -10);
    EXPECT_EQ(c.KeySupplySignal.load(), 0);
    EXPECT_EQ(c.CwKeyingSignal.load(), 8);
    EXPECT_EQ(c.PTTControlSignal.load(), 9);
    EXPECT_EQ(c.TestInputSignal.load(), 4);
    EXPECT_EQ(c.RadioControlBaudrate.load(), 115200);
    EXPECT_EQ(c.RadioCIVAddress.load(), 0xA4);
    f->CB_CIV_Address->setCurrentIndex(0);
    f->ReadIOControlsIntoSettings();
    EXPECT_EQ(c.RadioCIVAddress.load(), -1);
    f->CB_CIV_Address->setEditText("112");
    f->ReadIOControlsIntoSettings();
    EXPECT_EQ(c.RadioCIVAddress.load(), 112);

    choose(f->CB_KeyType, "Straight");
    EXPECT_EQ(c.MorseKeyType.load(), 1);
    choose(f->CB_SidetoneOnTXD, "None");
    EXPECT_EQ(c.SidetoneOnTXD.load(), 0);
    f->TrackBar_WPM->setValue(30);
    EXPECT_EQ(g_PaddleKeyer.DotTime_ms.load(), DotTimeFromWpm(30));
    EXPECT_EQ(f->Ed_WPM->text(), "30");
    f->Ed_WPM->setText("12");
    EXPECT_EQ(g_PaddleKeyer.DotTime_ms.load(), DotTimeFromWpm(12));
    EXPECT_EQ(f->TrackBar_WPM->value(), 12);
    f->Ed_WPM->setText("abc"); // not a number: ignored
    EXPECT_EQ(g_PaddleKeyer.DotTime_ms.load(), DotTimeFromWpm(12));
    f->Ed_TxDelayTime->setText("60");
    EXPECT_EQ(c.TxDelayTime_ms.load(), 60);
    f->Ed_TxDelayTime->setText("x");
    EXPECT_EQ(c.TxDelayTime_ms.load(), 25);
    f->Ed_TxHangTime->setText("250");
    EXPECT_EQ(c.TxHangTime_ms.load(), 250);
    f->Ed_TxHangTime->setText("");
    EXPECT_EQ(c.TxHangTime_ms.load(), 500);
    choose(f->CB_SidetoneOnAudioOut, "500 Hz");
    EXPECT_EQ(a.AudioSidetone_Hz.load(), 500);
    f->CB_SidetoneOnAudioOut->setEditText("730");
    EXPECT_EQ(a.AudioSidetone_Hz.load(), 730);
    f->CB_SidetoneOnAudioOut->setEditText("20");
    EXPECT_EQ(a.AudioSidetone_Hz.load(), 50);
    f->CB_SidetoneOnAudioOut->setEditText("None");
    EXPECT_EQ(a.AudioSidetone_Hz.load(), 0);
    choose(f->CB_SidetoneRiseTime, "2 ms");
    EXPECT_EQ(a.SidetoneRiseTime_ms.load(), 2);
    f->Chk_Audio_AllowNetwork->click();
    EXPECT_EQ(a.AudioFlags.load() & 1, 1);
    f->SB_AudioInGain_dB->setValue(-12);
    f->SB_AudioOutGain_dB->setValue(4);
    f->SB_SidetoneGain_dB->setValue(0);
    f->SB_NetworkTonesGain_dB->setValue(20);
    EXPECT_EQ(a.AudioInGain_dB.load(), 12);
    EXPECT_EQ(a.AudioOutGain_dB.load(), -4);
    EXPECT_EQ(a.SidetoneGain_dB.load(), 0);
    EXPECT_EQ(a.NetworkTonesGain_dB.load(), -20);
    f->Ed_Mem[3]->setText("CQ CQ DE DL0XY");
    EXPECT_STREQ(c.Memory[3], "CQ CQ DE DL0XY");

    // Network tab: every change is taken over; a client role labels its fields.
    NetSettings &n = g_NetSettings;
    f->Ed_ClientUserName->setText("Redozo");
    emit f->Ed_ClientUserName->editingFinished();
    f->Ed_ServerAcceptUsers->setText("Redozo:7");
    emit f->Ed_ServerAcceptUsers->editingFinished();
    f->Ed_ServerPwd->setText("secret");
    emit f->Ed_ServerPwd->editingFinished();
    // The server's fields are greyed out while the role is off: changed by the program.
    EXPECT_FALSE(f->Chk_ServerEnableHTTP->isEnabled());
    EXPECT_FALSE(f->Ed_ServerAcceptUsers->isEnabled());
    EXPECT_FALSE(f->Ed_RemoteServerIP->isEnabled());
    f->Chk_ServerEnableHTTP->toggle();
    emit f->Chk_ServerEnableHTTP->clicked();
    EXPECT_STREQ(n.UserName, "Redozo");
    EXPECT_STREQ(n.AcceptUsers, "Redozo:7");
    EXPECT_STREQ(n.Pwd, "secret");
    EXPECT_EQ(n.HttpOptions.load(), 3);
    f->Ed_ServerListeningPort->setText("not a port");
    emit f->Ed_ServerListeningPort->editingFinished();
    EXPECT_EQ(n.ListeningPort.load(), 7355);
    EXPECT_FALSE(f->Lab_RemoteURL->isEnabled());
    f->Rbtn_NetworkClient->click();
    EXPECT_EQ(n.Functionality.load(), NET_CLIENT);
    EXPECT_TRUE(f->Lab_RemoteURL->isEnabled());
    EXPECT_FALSE(f->Lab_AcceptedUsers->isEnabled());
    EXPECT_TRUE(f->Ed_RemoteServerIP->isEnabled());
    EXPECT_FALSE(f->Ed_ServerAcceptUsers->isEnabled()) << "the other role's field";
    EXPECT_EQ(f->windowTitle(), "Dalvenor [1]   (Client)");
    // A new address while the client runs: taken over for the next attempt,
    // the running client is not restarted for it.
    Tick();
    const qsizetype starts = History().count("Starting Network functionality");
    EXPECT_EQ(starts, 1);
    f->Ed_RemoteServerIP->setText("127.0.0.1:1");
    emit f->Ed_RemoteServerIP->editingFinished();
    EXPECT_STREQ(n.RemoteServerIP, "127.0.0.1:1");
    EXPECT_NE(CwNet_ThreadState(), CWNET_THREAD_NONE);
    Tick();
    EXPECT_EQ(History().count("Starting Network functionality"), starts);
    f->Rbtn_NetworkOff->click();
    EXPECT_EQ(n.Functionality.load(), NET_OFF);
    EXPECT_EQ(f->windowTitle(), "Dalvenor [1]");
}

// Filling sets widgets, which can fire the same signals as a user's change. The two values here
// have no list entry, so a careless round trip would replace them: 152 must come back from the
// text "0x98", and 730 must not become "None".
TEST_F(BindingTest, FillingControlsChangesNoSettingAndTheChecksumStays)
{
    Open("[Keyer1]\nAudioSidetone_Hz=730\nRadioCIVAddress=152\n");
    // Taken after Open, so that it holds the file as it stands with the window already running.
    const std::string before = Ini();
    form_->FillControlsFromSettings();
    form_->ReadIOControlsIntoSettings();
    CloseWindow(); // nothing changed: the file is not rewritten
    EXPECT_EQ(Ini(), before);
}

TEST_F(BindingTest, ManualTestOutputsDriveTheLinesAndInputsShowRed)
{
    Open();
    EXPECT_FALSE(form_->Chk_MorseKeyDTR->isEnabled() && form_->Chk_ManualControl->isChecked());
    form_->Chk_ManualControl->click();
    EXPECT_EQ(KeyerThread_ManualOutput.load(), 1);
    EXPECT_TRUE(form_->Chk_RadioKeyingRTS->isEnabled());
    form_->Chk_RadioKeyingRTS->click();
    EXPECT_EQ(KeyerThread_ManualLines.load(), 1u << SIG_RADIO_RTS);
    form_->Chk_ManualControl->click();
    EXPECT_EQ(KeyerThread_ManualOutput.load(), 0);
    EXPECT_FALSE(form_->Chk_RadioKeyingRTS->isEnabled());
    // An active input line is red.
    uint32_t saved = PortSignals.load();
    PortSignals = saved | (1u << SIG_KEYER_CTS);
    Tick();
    EXPECT_EQ(form_->ST_MorseKeyCTS->palette().color(QPalette::Window), QColor(192, 0, 0));
    PortSignals = saved & ~(1u << SIG_KEYER_CTS);
    Tick();
    EXPECT_NE(form_->ST_MorseKeyCTS->palette().color(QPalette::Window), QColor(192, 0, 0));
    PortSignals = saved;
}

TEST_F(BindingTest, TheReceiverDecoderSwitchAndSensitivityRoundTrip)
{
    Open("[Keyer1]\nAudioDecoder=0\nAudioDecoderSensitivity=2\nAudioOutputDevice=None\nAudioInputDevice=None\n");
    TKeyerMainForm *f = form_;
    AudioSettings &a = g_AudioSettings;
    EXPECT_FALSE(f->Chk_AudioDecoder->isChecked());
    EXPECT_EQ(f->CB_AudioDecoderSensitivity->currentIndex(), 2);
    f->Chk_AudioDecoder->click();
    EXPECT_EQ(a.AudioDecoder.load(), 1);
    struct Row {
        int index, want;
    } rows[] = {{0, 0}, {1, 1}, {2, 2}};
    for (const Row &r : rows) {
        f->CB_AudioDecoderSensitivity->setCurrentIndex(r.index);
        emit f->CB_AudioDecoderSensitivity->activated(r.index);
        EXPECT_EQ(a.AudioDecoderSensitivity.load(), r.want) << r.index;
    }
    EXPECT_EQ(f->CB_AudioDecoderSensitivity->currentText(), "high (weak signals, more errors)");
}

} // namespace
