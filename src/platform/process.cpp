#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>

extern char** environ;

namespace korvane::platform {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  void close_both() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

// The text of an errno value, as std::error_code gives it.
Err<Error> errno_error(int code) {
  return fail(Error::Kind::Io, std::error_code(code, std::generic_category()).message());
}

// The child's standard output, and its standard error when captured: both
// ends close-on-exec, so only the descriptors the spawn duplicates reach it.
Status<> open_pipes(Pipe& out, Pipe& err, const ProcessOptions& options) {
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || (options.capture_stderr && ::pipe2(err.fd, O_CLOEXEC) != 0)) {
    return errno_error(errno);
  }
  return Unit{};
}

Result<pid_t> spawn_child(const std::vector<std::string>& argv, Pipe& out, Pipe& err,
                          const ProcessOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of the agent's (sockets, files) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errno_error(rc);
  return pid;
}

// Reads the child's output until it closes its pipes or outlives its time
// limit. Both pipes are drained together so a chatty child cannot deadlock
// on a full pipe.
void collect_output(pid_t pid, const Pipe& out, const Pipe& err, const ProcessOptions& options,
                    ProcessOutput& result) {
  std::vector<pollfd> fds;
  fds.push_back({out.fd[0], POLLIN, 0});
  if (options.capture_stderr) fds.push_back({err.fd[0], POLLIN, 0});
  char buf[4096];
  size_t open_count = fds.size();
  using Clock = std::chrono::steady_clock;
  const auto deadline = options.time_limit ? Clock::now() + *options.time_limit : Clock::time_point::max();
  while (open_count > 0) {
    int wait_ms = -1;
    if (options.time_limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // A grandchild may hold the pipes open after the kill: stop reading.
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.stdout_text : result.stderr_text).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

void wait_for_exit(pid_t pid, ProcessOutput& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exit_status = 128 + result.signal;
  }
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return errno_error(EINVAL);
  Pipe out, err;
  if (auto opened = open_pipes(out, err, options); !opened) return Err{std::move(opened.error())};
  auto pid = spawn_child(argv, out, err, options);
  if (!pid) return Err{std::move(pid.error())};
  // Only the child writes now: our ends would keep the pipes from ever
  // reporting end of file.
  ::close(out.fd[1]);
  out.fd[1] = -1;
  if (options.capture_stderr) {
    ::close(err.fd[1]);
    err.fd[1] = -1;
  }

  ProcessOutput result;
  collect_output(*pid, out, err, options, result);
  wait_for_exit(*pid, result);
  return result;
}

std::string exit_status_text(const ProcessOutput& output) {
  if (output.signal == 0) return "exit status: " + std::to_string(output.exit_status);
  std::string text = "signal: " + std::to_string(output.signal);
  if (const char* name = ::sigabbrev_np(output.signal)) text += std::string(" (SIG") + name + ")";
  return text;
}

}  // namespace korvane::platform
