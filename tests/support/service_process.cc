/*
 * Prepares a directory for the service harness and runs it as a child process. An empty RocksDB
 * store and a zeroed ring file are created only when missing, a leftover port file is removed, and
 * the harness gets its settings as environment variables. The constructor polls until the port
 * file appears; the gauges read the child's /proc entries.
 */
#include "support/service_process.h"

#include <dirent.h>
#include <rocksdb/db.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/settings.h"
#include "support/ring_writer.h"

namespace ps::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void ensure_sibling_store(const std::string& path) {
  // A CURRENT file marks an existing RocksDB store, which is then reused as it stands.
  if (std::filesystem::exists(path + "/CURRENT")) return;
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, path, &raw).ok()) throw std::runtime_error("sibling store");
  // Opening with create_if_missing lays the store out; deleting the handle closes it again before
  // the child opens it.
  delete raw;
}

ServiceProcess::ServiceProcess(ServiceProcessOptions options, std::chrono::milliseconds timeout)
    : options_(std::move(options)) {
  const std::string& root = options_.root;
  std::filesystem::create_directories(root);
  ensure_sibling_store(root + "/kline_db");
  if (!std::filesystem::exists(root + "/live_ticks.mmap")) {
    RingWriter::create_file(root + "/live_ticks.mmap", TICK_RING_MIN_BYTES);
  }
  const std::string port_file = root + "/port";
  // Removed first, so the loop below only sees a port file written by this child.
  std::filesystem::remove(port_file);

  ProcessOptions process;
  process.executable = SERVICE_HARNESS_EXECUTABLE;
  process.environment = inherited_environment({"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"});
  process.environment.push_back("HARNESS_ROOT=" + root);
  process.environment.push_back("HARNESS_PORT_FILE=" + port_file);
  process.environment.push_back("HARNESS_EXCHANGE=" + options_.exchange_base_url);
  process.environment.push_back("HARNESS_PAUSE_MS=" + std::to_string(options_.sync_pause.count()));
  process.environment.push_back("ENTRY_CODE=" + options_.entry_code);
  process.limits = options_.limits;
  child_.emplace(process);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(port_file)) {
      port_ = static_cast<std::uint16_t>(std::stoul(read_file(port_file)));
      return;
    }
    // A child that has exited will never listen, so the wait ends early and the error carries its
    // stderr.
    if (!child_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("service did not listen: " + child_->stderr_text());
}

ServiceProcess::~ServiceProcess() {
  if (child_ && child_->running()) child_->kill();
}

std::optional<long> ServiceProcess::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line reads like "VmRSS:   1234 kB"; stol skips the spaces and stops at the unit, giving
    // KiB. When the file cannot be opened the loop ends at once and none is returned.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

double ServiceProcess::cpu_seconds() const {
  const std::string stat = read_file("/proc/" + std::to_string(child_->pid()) + "/stat");
  // The command name in parentheses may contain spaces, so fields are counted after the last ')';
  // past eleven skipped fields come utime and stime in clock ticks, divided by _SC_CLK_TCK.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int ServiceProcess::open_descriptors() const {
  int count = 0;
  const std::string path = "/proc/" + std::to_string(child_->pid()) + "/fd";
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      // Skips "." and "..", so each other entry is one open descriptor; an unreadable directory
      // counts 0.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

std::uint64_t ServiceProcess::bytes_read() const {
  std::istringstream io(read_file("/proc/" + std::to_string(child_->pid()) + "/io"));
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

}  // namespace ps::test
