// The fake game. It understands three of its arguments and records all of them:
//   --report=PATH  writes a report to PATH (atomically: PATH.tmp, then renamed): the working
//                  folder, the program name as started, then every argument after it, each
//                  ended by a NUL byte
//   --stay         after the report, keeps running until SIGTERM or SIGINT
//   --exit=N       the exit code (default 0)
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace {

bool write_report(const std::string& path, int argc, char** argv) {
  std::string body;
  char cwd[8192];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  body.append(cwd).push_back('\0');
  for (int i = 0; i < argc; ++i) body.append(argv[i]).push_back('\0');
  const std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(body.data(), 1, body.size(), f) == body.size();
  ok = (fclose(f) == 0) && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string report;
  bool stay = false;
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--report=")) report = a.substr(9);
    if (a == "--stay") stay = true;
    if (a.starts_with("--exit=")) code = atoi(argv[i] + 7);
  }
  // Blocked before the report is written, so a stop sent as soon as the report appears is
  // never lost.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (stay) sigprocmask(SIG_BLOCK, &stop, nullptr);
  if (!report.empty() && !write_report(report, argc, argv)) {
    fprintf(stderr, "fake game: cannot write %s: %s\n", report.c_str(), strerror(errno));
    return 120;
  }
  if (stay) {
    int sig = 0;
    sigwait(&stop, &sig);
  }
  return code;
}
