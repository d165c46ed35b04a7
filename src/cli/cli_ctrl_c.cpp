#include "cli/cli_ctrl_c.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>

namespace pelmar {

struct CliCtrlC::Impl {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io};
  std::thread thread;
};

CliCtrlC::CliCtrlC(CliConsole console, CancelToken cancel) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code error;
  impl_->signals.add(SIGINT, error);
  if (error) {
    impl_.reset();
    return;
  }
  impl_->signals.async_wait([impl = impl_.get(), console = std::move(console), cancel = std::move(cancel)](
                                const boost::system::error_code& waited, int) mutable {
    if (waited) return;
    boost::system::error_code ignored;
    impl->signals.clear(ignored);
    // The set restores the default when its last registration goes; said
    // again so a second Ctrl-C never waits for the run.
    std::signal(SIGINT, SIG_DFL);
    console.print_note("Cancelling\u2026");
    cancel.trigger();
  });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

CliCtrlC::~CliCtrlC() {
  if (!impl_) return;
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace pelmar
