#include "service/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "core/descriptor_io.h"
#include "core/fault.h"
#include "core/os_error.h"

namespace ps {
namespace {

void reopen_if_closed(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  // The lowest free number is `fd` itself, since the lower ones are open by
  // now; dup2 covers the case where it is not.
  int opened = ::open("/dev/null", O_RDWR);
  if (opened < 0) {
    end_with_fault("Failed opening /dev/null in place of a closed standard stream: " +
                   os_error_debug_form(errno));
  }
  if (opened != fd) {
    if (::dup2(opened, fd) < 0) {
      end_with_fault("Failed opening /dev/null in place of a closed standard stream: " +
                     os_error_debug_form(errno));
    }
    ::close(opened);
  }
}

}  // namespace

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) reopen_if_closed(fd);
}

void write_startup_line() {
  int error = write_fully(STDOUT_FILENO, STARTUP_LINE);
  if (error != 0) {
    end_with_fault("Failed writing the start-up line to standard output: " +
                   os_error_debug_form(error));
  }
}

void write_error_line(std::string_view diagnostic) {
  report_fault("Error: " + std::string(diagnostic));
}

}  // namespace ps
