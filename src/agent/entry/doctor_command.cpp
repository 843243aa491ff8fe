/*
 * Carries out the set-up checks asked for on the command line. The words are split into the
 * doctor's own flag and node options, the parsed options become a DoctorInputs, and run_doctor
 * turns that into one report. The report decides both the printed text or JSON and the exit
 * status. A command line that yields no options, help included, ends before any check runs.
 */
#include "agent/entry/doctor_command.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "agent/cloud/tolvek_client.h"
#include "agent/doctor/doctor.h"
#include "agent/platform/console.h"
#include "agent/platform/environment.h"
#include "agent/shell/options.h"
#include "agent/shell/platform_support.h"

namespace vtq {

int doctor_command(const std::vector<std::string>& args) {
  // --json belongs to the doctor alone; the rest are the node's options as the node reads them.
  std::vector<std::string> node_args;
  bool json = false;
  // Words after a bare "--" reach the parser untouched, so a "--json" there does not switch the
  // output.
  bool after_separator = false;
  for (const auto& arg : args) {
    if (!after_separator && arg == "--json") {
      json = true;
      continue;
    }
    after_separator = after_separator || arg == "--";
    node_args.push_back(arg);
  }
  const ParseOutcome parsed = build_parser().parse(node_args);
  if (!parsed.options) {
    write_whole(stdout, parsed.out);
    if (parsed.exit_status == 0 && parsed.out.starts_with("usage:"))  // the help, not --version
      write_whole(stdout, "\ndoctor：检查节点和每台手机并给出修复方法；--json 输出 JSON。\n");
    write_whole(stderr, parsed.err);
    return parsed.exit_status;
  }
  const AgentOptions& options = *parsed.options;

  DoctorInputs inputs;
  inputs.agent_version = std::string(AGENT_VERSION);
  // An empty --adb counts as none given and the search takes over; if that finds nothing,
  // adb_program keeps its initial value and the checks still run.
  if (options.adb && !options.adb->empty()) {
    inputs.adb_program = *options.adb;
  } else if (auto found = adb_executable()) {
    inputs.adb_program = found->string();
  }
  // The node's own data directory, named but never created here.
  inputs.data_dir = options.data_dir ? std::filesystem::path(*options.data_dir)
                                     : data_base_for(host_os(), process_env(), home_dir()) /
                                           std::string(DEFAULT_APP_NAME);
  inputs.data_limits = {options.max_data_size, options.min_free_space};
  inputs.screen_sizes = options.screen_sizes;
  inputs.server = options.server;
  inputs.proxy = options.proxy;
  inputs.token = options.token;
  inputs.keyboard_ime = options.ime;
  inputs.now = std::chrono::system_clock::now();
  inputs.processes = &system_process_runner();
  // The doctor's one session looks names up as the node's sessions do.
  const auto resolver = std::make_shared<HostResolver>();
  // Captures two locals by reference, so the link maker must not be kept beyond this function. A
  // missing token becomes an empty one.
  inputs.make_link = [&options, &resolver] {
    return std::make_unique<TolvekClient>(options.server, options.token.value_or(""),
                                          !options.insecure, ClientLimits{}, resolver,
                                          options.proxy);
  };
  const DoctorReport report = run_doctor(inputs);
  write_whole(stdout, json ? doctor_json(report).dump(2) + "\n" : doctor_text(report));
  return doctor_exit_status(report);
}

}  // namespace vtq
