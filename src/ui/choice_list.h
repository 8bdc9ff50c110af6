// Choice lists of the main window's drop-down lists: (displayed text, stored
// value) tables, the fill of a list from up to three tables with the entry of
// a value selected, and the lookup of the value of a list's text.
// User-interface thread only (the lists are widgets); the tables are constant.
#pragma once
#include <QString>
#include <QStringList>

class QComboBox;

#define CHOICE_NO_MATCH (-99999) // the value of a text that is in no list

struct ChoiceEntry {
    const char *text;
    int value;
};

// A table of entries, ended by an entry whose text is nullptr. The four port
// lists are "inverted" lists: each entry is followed by the same text with
// ", INVERTED" and the negated value.
struct ChoiceList {
    const ChoiceEntry *entries;
    int inverted;
};

extern const ChoiceList kChoiceNone, kChoiceKeyerInputs, kChoiceRadioInputs, kChoiceKeyerOutputs,
    kChoiceRadioOutputs, kChoiceKeyTypes, kChoiceTxdSidetone, kChoiceAudioSidetone, kChoiceRiseTime,
    kChoiceBaudrates;

// The texts and values of up to three lists in order (null lists are skipped).
void ChoiceList_Build(const ChoiceList *a, const ChoiceList *b, const ChoiceList *c, QStringList *texts,
                      QList<int> *values);
// Fills box with the lists and selects the first entry with value. When no
// entry matches, the first entry is selected and 0 is returned; else 1.
int ChoiceList_Fill(QComboBox *box, const ChoiceList *a, const ChoiceList *b, const ChoiceList *c, int value);
// The value of text in the lists, CHOICE_NO_MATCH when it is in none.
int ChoiceList_Lookup(const QString &text, const ChoiceList *a, const ChoiceList *b, const ChoiceList *c);
// Selects the entry with value among the box's items (filled earlier by
// ChoiceList_Fill with the same lists); returns 0 (first entry selected) when none.
int ChoiceList_Select(QComboBox *box, const ChoiceList *a, const ChoiceList *b, const ChoiceList *c, int value);
