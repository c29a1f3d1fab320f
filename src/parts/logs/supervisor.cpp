// The program-logs supervisor: one logs task at a time, started while
// online and whenever RefreshProgramLogs asks, stopped while autonomous.
#include "parts/logs/supervisor.hpp"

#include "parts/logs/program_logs.hpp"
#include "platform/interval.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "platform/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::parts::cc::cc_handler {

namespace {
constexpr logging::Target TARGET{"korvane::parts::cc::cc_handler"};
using cc_global::ConnectionMode;
}  // namespace

}  // namespace korvane::parts::cc::cc_handler

namespace korvane::parts::cc::cc_handler {

namespace {

// A change of mode or a refresh request is seen only at a tick, so it is picked up after about 5
// ms at most, unless the pass before it is still waiting for a logs task to stop.
constexpr auto SUPERVISOR_PERIOD = std::chrono::milliseconds(5);

// How the logs task ended: set once by its completion handler.
struct LogsTaskEnd {
  explicit LogsTaskEnd(const boost::asio::any_io_executor& ex) : signal(std::make_shared<platform::Signal>(ex)) {}
  std::shared_ptr<platform::Signal> signal;
  // Guards `finished` and `failure`; `signal` is used outside it.
  std::mutex mutex;
  bool finished = false;
  std::optional<std::string> failure;
};

struct RunningLogsTask {
  std::shared_ptr<LogsTaskEnd> end;
  platform::StopSender stop;
};

struct StopTexts {
  const char* signalled;
  const char* stopped;
};
constexpr StopTexts AUTONOMOUS_STOP{"Sent shutdown signal to program logs task.", "Program logs task stopped gracefully."};
constexpr StopTexts REFRESH_STOP{
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting of programs",
    "Program logs task stopped gracefully and will be restarted."};

// Takes the task by value, so both handles live until the wait is over. `texts` is only a
// reference and must outlive the coroutine, as the namespace constants do. The wait has no time
// limit: a logs task that is slow to stop holds up the supervisor as well.
boost::asio::awaitable<void> stop_logs_task(RunningLogsTask task, const StopTexts& texts) {
  // With no receiver left there is nobody to ask, so the request and its log line are skipped; the
  // end is still awaited and reported.
  if (task.stop.receiver_count() > 0) {
    task.stop.request_stop();
    ZLOG_DEBUG(TARGET, "{}", texts.signalled);
  }
  // The flag decides, not the wake-up: a task that ended earlier is noticed without waiting. The
  // guard's scope closes before the `co_await`, since a mutex held across the suspension would
  // block the completion handler that has to set the flag.
  for (;;) {
    {
      std::lock_guard guard(task.end->mutex);
      if (task.end->finished) break;
    }
    co_await task.end->signal->wait();
  }
  std::optional<std::string> failure;
  {
    std::lock_guard guard(task.end->mutex);
    failure = task.end->failure;
  }
  if (failure) {
    ZLOG_ERROR(TARGET, "Program logs task failed to finish gracefully: {}", *failure);
  } else {
    ZLOG_DEBUG(TARGET, "{}", texts.stopped);
  }
  // `task.stop` goes here: every receiver still alive sees the channel closed.
}

RunningLogsTask start_logs_task(const boost::asio::any_io_executor& ex,
                                const channel_manager::manager::SharedChannelManager& channel_manager) {
  auto [sender, receiver] = platform::StopSender::make(ex);
  auto end = std::make_shared<LogsTaskEnd>(ex);
  // The handler keeps its own reference to `end`, so the record stays valid even if the
  // RunningLogsTask is dropped first. `error` is null when the coroutine returned normally.
  auto on_end = [end](std::exception_ptr error) {
    {
      std::lock_guard guard(end->mutex);
      // Set under the same lock as `failure`, so whoever sees `finished` also sees the reason.
      end->finished = true;
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          end->failure = e.what();
        } catch (...) {
          end->failure = "unknown exception";
        }
      }
    }
    end->signal->notify();
  };
  boost::asio::co_spawn(ex, program_logs::start_program_logs(channel_manager, std::move(receiver)), on_end);
  return RunningLogsTask{std::move(end), std::move(sender)};
}

}  // namespace

boost::asio::awaitable<void> send_program_logs(cc_global::ConnectionModeHandle connection_mode,
                                               cc_global::RefreshProgramLogsHandle refresh_program_logs,
                                               channel_manager::manager::SharedChannelManager channel_manager) {
  auto ex = co_await boost::asio::this_coro::executor;
  platform::Interval interval(ex, SUPERVISOR_PERIOD);
  // Holds a value from a start until the next stop, even if the task ends by itself in between.
  std::optional<RunningLogsTask> running;
  for (;;) {
    co_await interval.tick();
    try {
      ConnectionMode mode = *co_await connection_mode->lock();
      if (mode == ConnectionMode::Autonomous) {
        if (running) {
          RunningLogsTask task = std::move(*running);
          // Moving from the optional leaves it engaged, so it is reset by hand, and before the
          // wait: if the stop throws, the next pass finds nothing running.
          running.reset();
          co_await stop_logs_task(std::move(task), AUTONOMOUS_STOP);
        }
        // The refresh flag is left alone here, so a request made while autonomous lasts until the
        // next start clears it.
        continue;
      }
      cc_global::RefreshProgramLogs flag = *co_await refresh_program_logs->lock();
      if (flag == cc_global::RefreshProgramLogs::Requested && running) {
        RunningLogsTask task = std::move(*running);
        running.reset();
        co_await stop_logs_task(std::move(task), REFRESH_STOP);
      }
      // The flag is cleared before the start, so a request that arrives once the new task runs is
      // kept for the next pass. If the start throws, `running` stays empty and the next pass tries
      // again.
      if (!running) {
        *co_await refresh_program_logs->lock() = cc_global::RefreshProgramLogs::Current;
        running.emplace(start_logs_task(ex, channel_manager));
      }
    } catch (const std::exception& e) {
      ZLOG_ERROR(TARGET, "Program logs supervisor pass failed: {}", e.what());
    }
  }
}

}  // namespace korvane::parts::cc::cc_handler
