#pragma once
// `vtq-agent replay PATH`: the extraction of the flows rerun on what an attempt saved, with no
// phone and no cloud, printing the snapshot the cloud would have received.

#include <string>
#include <string_view>
#include <vector>

namespace vtq {

// The command word that selects replay on the node's command line.
inline constexpr std::string_view REPLAY_COMMAND = "replay";
// Exit statuses: a snapshot printed; nothing could be extracted; a malformed command line.
inline constexpr int REPLAY_EXIT_SNAPSHOT = 0;
inline constexpr int REPLAY_EXIT_NOTHING = 1;
inline constexpr int REPLAY_EXIT_USAGE = 2;

// What the command prints on standard output and standard error, and its exit status.
struct ReplayOutcome {
  int exit_status = REPLAY_EXIT_SNAPSHOT;
  std::string out;
  std::string err;
};

// Runs the command with the words after "replay": PATH, an attempt folder ("attempt_NN") or one
// dump. Prints the snapshot object (indented JSON) on stdout; for a dump, the page kind the
// guards see ("页面类型：detail") on stderr first. Without a snapshot, or one with neither a price
// nor a spec option, prints the reason on stderr (status 1). -h/--help prints the usage (0);
// no PATH, several, an option or a path that does not exist is a usage error (2).
ReplayOutcome replay_command(const std::vector<std::string>& args);

}  // namespace vtq
