// A doctor run on eight simulated phones: every node and phone check, with the command-line
// simulator standing in for adb (one child process per command, as with a real adb), the
// phones checked side by side. Run twice: phones answering at once, and phones that take
// PHONE_LATENCY per command, as USB phones roughly do. Prints one `name value` line per figure:
// the median wall time of RUNS doctor runs in seconds.
//
//   bench_doctor [PHONE_SIM [SCENARIO_DIR]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/doctor/doctor.h"

namespace {

namespace fs = std::filesystem;

constexpr int RUNS = 5;
constexpr int PHONES = 8;
constexpr int PHONE_LATENCY_MS = 50;

class QuietLink : public vtq::CloudLink {
 public:
  void close() override {}
  std::optional<vtq::Json> heartbeat(const vtq::Json&) override { return vtq::Json::object(); }
  std::optional<vtq::Json> next_task() override { return std::nullopt; }
  void push_result(const std::string&, const vtq::Json&, const std::string&) override {}
  void push_failure(const std::string&, const vtq::Json&, const std::string&) override {}
  void push_logs(const std::string&, const vtq::Json&) override {}
};

// The scenario with its dumps made absolute and the given latency, written under `dir`.
fs::path scenario_with_latency(const fs::path& source, const fs::path& dir, int latency_ms) {
  nlohmann::json s = nlohmann::json::parse(std::ifstream(source / "scenario.json"));
  for (auto& [name, screen] : s["screens"].items()) {
    screen["dump"] = (source / screen["dump"].get<std::string>()).string();
    if (screen.contains("screenshot"))
      screen["screenshot"] = (source / screen["screenshot"].get<std::string>()).string();
  }
  s["latency_ms"] = latency_ms;
  const fs::path file = dir / ("scenario_" + std::to_string(latency_ms) + ".json");
  std::ofstream(file) << s.dump();
  return file;
}

double median_doctor_seconds(const std::string& sim, const fs::path& data_dir) {
  std::vector<double> seconds;
  for (int run = 0; run < RUNS; ++run) {
    vtq::DoctorInputs inputs;
    inputs.agent_version = "bench";
    inputs.adb_program = sim;
    inputs.data_dir = data_dir;
    inputs.data_limits.min_free = 0;  // the phones are measured, not this machine's disk
    inputs.server = "https://cloud.bench/api";
    inputs.token = "bench";
    inputs.keyboard_ime = "com.android.adbkeyboard/.AdbIME";
    inputs.now = std::chrono::system_clock::now();
    inputs.processes = &vtq::system_process_runner();
    inputs.make_link = [] { return std::make_unique<QuietLink>(); };
    const auto start = std::chrono::steady_clock::now();
    const vtq::DoctorReport report = vtq::run_doctor(inputs);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (report.phones.size() != PHONES || vtq::doctor_exit_status(report) != 0) {
      std::fputs(vtq::doctor_text(report).c_str(), stderr);
      std::exit(1);
    }
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sim = argc > 1 ? argv[1] : VTQ_BENCH_PHONE_SIM;
  const fs::path source = argc > 2 ? fs::path(argv[2]) : fs::path(VTQ_BENCH_SCENARIO);
  const fs::path tmp =
      fs::temp_directory_path() / ("vtq-bench-doctor-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "data");

  std::string serials;
  for (int i = 1; i <= PHONES; ++i)
    serials += (i > 1 ? "," : "") + std::string("PH") + std::to_string(i);
  // The simulator reads its set-up from the environment it inherits; set once, before any
  // child or thread starts.
  setenv("VTQ_SIM_SERIALS", serials.c_str(), 1);
  setenv("VTQ_SIM_STATE", (tmp / "state").c_str(), 1);

  setenv("VTQ_SIM_SCENARIO", scenario_with_latency(source, tmp, 0).c_str(), 1);
  std::printf("doctor_s_8 %.3f\n", median_doctor_seconds(sim, tmp / "data"));
  std::fflush(stdout);
  // A second environment change, still with no child or thread running.
  setenv("VTQ_SIM_SCENARIO", scenario_with_latency(source, tmp, PHONE_LATENCY_MS).c_str(), 1);
  std::printf("doctor_s_8_phone_latency_%dms %.3f\n", PHONE_LATENCY_MS,
              median_doctor_seconds(sim, tmp / "data"));
  fs::remove_all(tmp);
  return 0;
}
