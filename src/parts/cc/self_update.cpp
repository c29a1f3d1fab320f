/*
 * Fills the built-in script template, stores it in a directory that only the agent may write to,
 * makes it executable and hands it to systemd-run. The handler awaits these steps one by one, and
 * the first failure is logged and ends it, so systemd is not given a script that is partly written
 * or not executable. File work and commands go through run_blocking, with paths and text captured
 * by value. A command has two failures to check: not run at all, or run and ended badly.
 */
#include "parts/cc/self_update.hpp"

#include "parts/cc/update_script_bytes.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/logging.hpp"
#include "platform/posix_file.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace korvane::parts::cc::program_control {

namespace {

constexpr logging::Target TARGET{"korvane::parts::cc::program_control"};

constexpr std::string_view SCRIPT_NAME = "zembrik_auto_update.sh";
constexpr std::string_view UNIT_DESCRIPTION = "Zembrik agent auto update";
// The command switch waits for these commands with the link's locks held.
constexpr auto COMMAND_TIME_LIMIT = std::chrono::seconds(60);

std::string_view update_script_template() {
  // The length is the array's size, so a trailing zero byte in the array would become part of the
  // script.
  return {reinterpret_cast<const char*>(UPDATE_SCRIPT_BYTES), sizeof UPDATE_SCRIPT_BYTES};
}

// The service manager runs the script from "/", so every path it is given is
// absolute, also in builds whose roots are relative.
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  auto full = std::filesystem::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

// Not the shared tmp directory: any local user can put a directory or
// anything else at a fixed name there, which would stop every update. Under
// the state root only the agent can, and the installed agent runs from it, so
// it is never mounted noexec.
std::string script_dir() { return absolute_path(std::string(platform::endpoints::STATE_DIR) + "/update"); }

std::string script_path() { return script_dir() + "/" + std::string(SCRIPT_NAME); }

std::string error_text(int e) { return std::error_code(e, std::generic_category()).message(); }

platform::Err<platform::Error> io_failure(std::string text) {
  return platform::fail(platform::Error::Kind::Io, std::move(text));
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(platform::trim(platform::encoding::to_utf8_lossy(bytes)));
}

std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
  // The search goes on behind the inserted value, so a value that holds the placeholder is not
  // expanded again: in "a{{X}}b" with the value "'v'" the match is at 1 and the next search starts
  // at 4. The placeholder must not be empty, as that matches everywhere.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

using Ran = platform::Result<platform::ProcessOutput>;

Ran run_command(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.capture_stderr = true;
  options.time_limit = COMMAND_TIME_LIMIT;
  return platform::run_process(argv, options);
}

bool failed(const platform::ProcessOutput& output) { return output.signal != 0 || output.exit_status != 0; }

std::int64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count; zero keeps a second minus sign out of the unit
  // name.
  return ms < 0 ? 0 : ms;
}

}  // namespace

void log_command_failure(std::string_view context, const platform::ProcessOutput& output) {
  ZLOG_ERROR(TARGET, "{}. status={} stdout='{}' stderr='{}'", context, platform::exit_status_text(output),
             trimmed_text(output.stdout_text), trimmed_text(output.stderr_text));
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // No escape works inside single quotes, so the quote is closed, an escaped one added and a
      // new quote opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string update_script_text(std::string_view update_origin, std::string_view agent_path,
                               std::string_view lock_file) {
  std::string text(update_script_template());
  // The values bring their own quotes, so the template's placeholders must stand unquoted. Each
  // pass also searches the text inserted by the earlier ones, so an earlier value must not contain
  // a later placeholder.
  text = replace_all(std::move(text), "{{UPGRADE_CHECK_HOST}}", shell_quote(update_origin));
  text = replace_all(std::move(text), "{{AGENT_PATH}}", shell_quote(agent_path));
  return replace_all(std::move(text), "{{LOCK_FILE}}", shell_quote(lock_file));
}

platform::Status<> make_private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_failure(error_text(errno));
  struct stat st {};
  // EEXIST was let through above, so these checks decide. lstat looks at the entry itself, so a
  // link to a directory fails the type check.
  if (::lstat(dir.c_str(), &st) != 0) return io_failure(error_text(errno));
  if (!S_ISDIR(st.st_mode)) return io_failure(error_text(ENOTDIR));
  // Others may read but not write: 0755 passes, while 0775 & 0022 leaves 0020 and is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return io_failure(dir + " is writable by another user");
  }
  return platform::Unit{};
}

platform::Status<> write_new_private_file(const std::string& path, std::string_view text) {
  // Removing the entry instead of truncating it leaves a script that is still running with its old
  // content.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_failure(error_text(errno));
  // Exclusive and not through a link: in a shared directory someone else may
  // have put something at this name since the unlink.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return io_failure(error_text(errno));
  // The umask can take bits from open's mode, for example 0277 leaves 0400; fchmod sets exactly
  // 0600.
  int error = ::fchmod(fd.get(), 0600) != 0 ? errno : 0;
  if (error == 0) error = platform::write_all(fd.get(), text);
  // close runs even after an error and can itself report a failed write; the first error is the
  // one kept.
  if (fd.close() != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return io_failure(error_text(error));
  }
  return platform::Unit{};
}

std::string self_update_unit_name(long pid, std::int64_t unix_ms) {
  return fmt::format("zembrik-auto-update-{}-{}", pid, unix_ms);
}

boost::asio::awaitable<void> handle_self_update_message() {
  ZLOG_INFO(TARGET, "Received self-update request. Writing update script and spawning systemd unit.");
  const std::string path = script_path();
  std::string text = update_script_text(
      platform::endpoints::UPDATE_ORIGIN,
      absolute_path(std::string(platform::endpoints::STATE_DIR) + "/agent/agent"),
      absolute_path(std::string(platform::endpoints::RUN_DIR) + "/zembrik-updater.lock"));

  auto write = [path, text = std::move(text)]() -> platform::Status<> {
    auto dir = make_private_dir(script_dir());
    if (!dir) return dir;
    return write_new_private_file(path, text);
  };
  auto written = co_await platform::run_blocking(std::move(write));
  if (!written) {
    ZLOG_ERROR(TARGET, "Could not write auto-update script to {}: {}", path, written.error().text);
    co_return;
  }

  // chmod +x without a class letter honours the umask: with 022 the file goes from 0600 to 0711.
  auto chmod = [path]() { return run_command({"chmod", "+x", path}); };
  Ran chmodded = co_await platform::run_blocking(std::move(chmod));
  if (!chmodded) {
    ZLOG_ERROR(TARGET, "Failed to run chmod for auto-update script: {}", chmodded.error().text);
    co_return;
  }
  if (failed(*chmodded)) {
    log_command_failure("Failed to make auto-update script executable", *chmodded);
    co_return;
  }

  const std::string unit = self_update_unit_name(static_cast<long>(::getpid()), now_unix_ms());
  auto start_unit = [path, unit]() {
    return run_command({"systemd-run", "--unit=" + unit, "--collect",
                        "--description=" + std::string(UNIT_DESCRIPTION), path});
  };
  Ran started = co_await platform::run_blocking(std::move(start_unit));
  if (!started) {
    ZLOG_ERROR(TARGET, "Failed to run systemd-run for auto-update: {}", started.error().text);
  } else if (failed(*started)) {
    log_command_failure("Failed to start auto-update systemd unit", *started);
  } else {
    // systemd-run without --wait returns once the unit has started, so this says nothing about how
    // the update ends.
    ZLOG_INFO(TARGET, "Auto-update systemd unit '{}' started successfully.", unit);
  }
}

}  // namespace korvane::parts::cc::program_control
