/* Word statistics of a text: counting and reporting. */
#ifndef WORDSTAT_STATS_H
#define WORDSTAT_STATS_H

#include <stddef.h>

/* CountText clears the whole structure before counting, so it need not be initialised and does not
   add up over several texts. */
struct TextStats {
    size_t lines;
    size_t words;
    size_t letters;
    size_t digits;
    size_t longestWord;
    /* Index 0 is 'a' and 25 is 'z'; upper and lower case share a counter. */
    size_t letterCounts[26];
};

enum ReportFormat { REPORT_TEXT, REPORT_CSV, REPORT_JSON };

void CountText(const char* text, struct TextStats* stats);
char MostFrequentLetter(const struct TextStats* stats);
int ParseFormat(const char* name, enum ReportFormat* format);
void PrintReport(const struct TextStats* stats, enum ReportFormat format);

#endif
