// Every line the program writes on the console is written here; the steps
// give their lines back as values and the run hands them to these
// functions. Standard output takes the usage, the banner and the summary;
// standard error takes host progress, warnings, prompt outcomes and failure
// lines, all through one path: the error channel (the library's stream on
// standard error, opened once the library is set up), the C runtime's
// stream before it exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/problem.h"

namespace kelvo {

// The usage text, with the name the program was started by.
void printUsage(std::string_view programName);
// The line for an argument that no option takes, then the usage text.
void printRejectedArgument(std::string_view argument, std::string_view programName);

// The program's name and version, then the common name it issues for.
void printBanner(std::string_view commonName);
// Every host the certificate names, names first, as they were given.
void printHostProgress(const std::vector<std::string>& names, const std::vector<std::string>& addresses);
// The files written, after a run that succeeded.
void printSummary(std::string_view certificateFile, std::string_view keyFile);
// Hands what standard output holds to the system at the run's end: an
// interruption may yet end the process without the runtime's own flush.
void flushOutput();

// Host discovery's messages, each on the stream it belongs to; written
// before the error channel exists.
enum class Channel { kOutput, kError };
void printMessage(Channel channel, std::string_view text);

// Opens the error channel unless it is open. When it cannot be opened, the
// failure's line goes to plain standard error and its code is the status.
Status openErrorChannel();

// A line on the error channel that is neither progress nor a failure: a
// warning the run goes on after.
void printWarning(std::string_view line);

// The warning for a key file written where the volume keeps no access
// lists (FAT, exFAT): its owner-only protection does not exist there.
void printKeyReadableOnVolume(std::string_view folder);

// How a pass-phrase prompt ended without an entry: aborted by the user, or
// failed, with the library's records of why.
void printPromptAborted();
void printPromptFailed();
void printPromptOutOfMemory();

// Prints what went wrong and the failure line "message  (code)" (the -10
// line with one blank, on plain standard error); gives the code. Memory
// that ran out before the error channel existed is reported on plain
// standard error.
int report(const Problem& problem);

}  // namespace kelvo
