/* Reporting the statistics as text, CSV or JSON. */
#include "stats.h"

#include <stdio.h>
#include <string.h>

/* Matches the exact lower-case names, so "CSV" is refused. Returns 1 on a match and 0 otherwise,
   and then leaves *format as it was. */
int ParseFormat(const char* name, enum ReportFormat* format)
{
    if (strcmp(name, "text") == 0) {
        *format = REPORT_TEXT;
        return 1;
    }
    if (strcmp(name, "csv") == 0) {
        *format = REPORT_CSV;
        return 1;
    }
    if (strcmp(name, "json") == 0) {
        *format = REPORT_JSON;
        return 1;
    }
    return 0;
}

static void PrintText(const struct TextStats* stats)
{
    printf("lines:   %zu\n", stats->lines);
    printf("words:   %zu\n", stats->words);
    printf("letters: %zu\n", stats->letters);
    printf("digits:  %zu\n", stats->digits);
    printf("longest: %zu\n", stats->longestWord);
    /* Only the text report shows this letter. It is '-' when the text has no letters. */
    printf("most frequent letter: %c\n", MostFrequentLetter(stats));
}

static void PrintCsv(const struct TextStats* stats)
{
    /* The header names and the values below must keep the same order, since a reader matches them
       by column. */
    printf("lines,words,letters,digits,longest\n");
    printf("%zu,%zu,%zu,%zu,%zu\n", stats->lines, stats->words, stats->letters, stats->digits, stats->longestWord);
}

static void PrintJson(const struct TextStats* stats)
{
    /* The values are all numbers, so nothing needs JSON escaping. */
    printf("{\"lines\": %zu, \"words\": %zu, \"letters\": %zu, \"digits\": %zu, \"longest\": %zu}\n", stats->lines,
           stats->words, stats->letters, stats->digits, stats->longestWord);
}

void PrintReport(const struct TextStats* stats, enum ReportFormat format)
{
    /* A value outside the enumeration matches no case and prints nothing. */
    switch (format) {
    case REPORT_TEXT:
        PrintText(stats);
        break;
    case REPORT_CSV:
        PrintCsv(stats);
        break;
    case REPORT_JSON:
        PrintJson(stats);
        break;
    }
}
