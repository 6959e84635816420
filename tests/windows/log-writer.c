/* A stand-in for the program beside the support script: it writes one line to standard error, naming
 * the logging rules it was started with, and ends with status 3.
 *     log-writer.exe */
#include <stdio.h>
#include <stdlib.h>

int main(void)
{
    const char *rules = getenv("QT_LOGGING_RULES");
    fprintf(stderr, "kalvora.transfer: started with %s\n", rules ? rules : "(none)");
    return 3;
}
