// Choice lists of the main window; see choice_list.h.
#include "ui/choice_list.h"

#include <QComboBox>

// Turns constant tables into drop-down entries and translates between an entry's value and its
// position or text. ChoiceList_Build flattens up to three tables into two parallel lists; the
// other functions rebuild these on every call and store no values in the box. A box index
// therefore stands for the right entry only while the same tables are passed in the same order.
// ChoiceList_Fill loads the texts and leaves the selection to ChoiceList_Select.
static const ChoiceEntry kNone[] = {{"NONE", 0}, {nullptr, 0}};
static const ChoiceEntry kKeyerInputs[] = {{"DCD (DE-9 pin 1) on KEYER port", 3},
                                           {"DSR (DE-9 pin 6) on KEYER port", 4},
                                           {"CTS (DE-9 pin 8) on KEYER port", 5},
                                           {"RI  (DE-9 pin 9) on KEYER port", 6},
                                           {nullptr, 0}};
// Each RADIO value is the KEYER value of the same pin plus 7 (DCD is 3 and 10, DTR is 1 and 8), so
// the lists of both ports can be joined without two entries sharing a value.
static const ChoiceEntry kRadioInputs[] = {{"DCD (DE-9 pin 1) on RADIO port", 10},
                                           {"DSR (DE-9 pin 6) on RADIO port", 11},
                                           {"CTS (DE-9 pin 8) on RADIO port", 12},
                                           {"RI  (DE-9 pin 9) on RADIO port", 13},
                                           {nullptr, 0}};
static const ChoiceEntry kKeyerOutputs[] = {{"DTR (DE-9 pin 4) on KEYER port", 1},
                                            {"RTS (DE-9 pin 7) on KEYER port", 2},
                                            {nullptr, 0}};
static const ChoiceEntry kRadioOutputs[] = {{"DTR (DE-9 pin 4) on RADIO port", 8},
                                            {"RTS (DE-9 pin 7) on RADIO port", 9},
                                            {nullptr, 0}};
static const ChoiceEntry kKeyTypes[] = {{"None (no CW key)", 0},
                                        {"Straight", 1},
                                        {"Paddle, IAMBIC MODE B", 2},
                                        {"Paddle, IAMBIC MODE A", 3},
                                        {nullptr, 0}};
static const ChoiceEntry kTxdSidetone[] = {{"None", 0}, {"480 Hz", 480}, {"960 Hz", 960}, {nullptr, 0}};
static const ChoiceEntry kAudioSidetone[] = {{"None", 0},      {"400 Hz", 400}, {"450 Hz", 450},
                                             {"500 Hz", 500},  {"550 Hz", 550}, {"600 Hz", 600},
                                             {"650 Hz", 650},  {"700 Hz", 700}, {"750 Hz", 750},
                                             {"800 Hz", 800},  {"1000 Hz", 1000}, {nullptr, 0}};
static const ChoiceEntry kRiseTime[] = {{"0 ms (hard-keyed)", 0}, {"2 ms", 2}, {"4 ms", 4}, {"6 ms", 6},
                                        {"8 ms", 8}, {"20 ms (very soft)", 20}, {nullptr, 0}};
static const ChoiceEntry kBaudrates[] = {{"9600", 9600}, {"19200", 19200}, {"38400", 38400},
                                         {"76800", 76800}, {"115200", 115200}, {nullptr, 0}};

const ChoiceList kChoiceNone = {kNone, 0};
// A list marked inverted must not contain the value 0: its negation is 0 again, so the inverted
// entry could not be told apart by value.
const ChoiceList kChoiceKeyerInputs = {kKeyerInputs, 1};
const ChoiceList kChoiceRadioInputs = {kRadioInputs, 1};
const ChoiceList kChoiceKeyerOutputs = {kKeyerOutputs, 1};
const ChoiceList kChoiceRadioOutputs = {kRadioOutputs, 1};
const ChoiceList kChoiceKeyTypes = {kKeyTypes, 0};
const ChoiceList kChoiceTxdSidetone = {kTxdSidetone, 0};
const ChoiceList kChoiceAudioSidetone = {kAudioSidetone, 0};
const ChoiceList kChoiceRiseTime = {kRiseTime, 0};
const ChoiceList kChoiceBaudrates = {kBaudrates, 0};

// Earlier contents of both outputs are dropped, and texts[i] belongs to values[i]. For kChoiceNone
// followed by kChoiceKeyerInputs the values run 0, 3, -3, 4, -4 and so on.
void ChoiceList_Build(const ChoiceList *a, const ChoiceList *b, const ChoiceList *c, QStringList *texts,
                      QList<int> *values)
{
    texts->clear();
    values->clear();
    for (const ChoiceList *l : {a, b, c}) {
        if (!l)
            continue;
        // Only the null text stops this loop, so a table without its closing entry would be read
        // past its end.
        for (const ChoiceEntry *e = l->entries; e->text; ++e) {
            texts->append(QString::fromLatin1(e->text));
            values->append(e->value);
            if (l->inverted) {
                texts->append(QString::fromLatin1(e->text) + QStringLiteral(", INVERTED"));
                values->append(-e->value);
            }
        }
    }
}

// The position in the rebuilt values is used directly as the box index: in the joined list above,
// -4 selects index 4. When tables share a value, the first one wins.
int ChoiceList_Select(QComboBox *box, const ChoiceList *a, const ChoiceList *b, const ChoiceList *c, int value)
{
    QStringList texts;
    QList<int> values;
    ChoiceList_Build(a, b, c, &texts, &values);
    int i = values.indexOf(value);
    // The count check covers a box holding fewer items than the tables give. An empty box gets -1,
    // which means no selection.
    if (i < 0 || i >= box->count()) {
        box->setCurrentIndex(box->count() > 0 ? 0 : -1);
        return 0;
    }
    box->setCurrentIndex(i);
    return 1;
}

int ChoiceList_Fill(QComboBox *box, const ChoiceList *a, const ChoiceList *b, const ChoiceList *c, int value)
{
    QStringList texts;
    QList<int> values;
    ChoiceList_Build(a, b, c, &texts, &values);
    // Signals are not blocked, so a connected handler may see interim indexes from clearing and
    // adding before the final selection is made.
    box->clear();
    box->addItems(texts);
    return ChoiceList_Select(box, a, b, c, value);
}

// The whole text has to match, including letter case, the double blank after RI and the INVERTED
// suffix.
int ChoiceList_Lookup(const QString &text, const ChoiceList *a, const ChoiceList *b, const ChoiceList *c)
{
    QStringList texts;
    QList<int> values;
    ChoiceList_Build(a, b, c, &texts, &values);
    int i = texts.indexOf(text);
    return i < 0 ? CHOICE_NO_MATCH : values[i];
}
