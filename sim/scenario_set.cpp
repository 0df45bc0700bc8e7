// Scenario files run side by side, each in a process of its own.
#include "sim/scenario_set.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/json_summary.h"
#include "capture/output_file.h"
#include "sim/error.h"
#include "sim/realtime.h"
#include "sim/subprocess.h"

namespace sim {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of its own for the children's files, removed at the end.
class TempDir {
 public:
  TempDir() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/voltmon-scenarios.XXXXXX";
    if (!mkdtemp(&pattern[0])) throw UsageError("cannot make a temporary folder for the scenario runs");
    path_ = pattern;
  }
  ~TempDir() {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(path_.c_str());
  }
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

struct Child {
  std::string file;
  std::string json, out, err;
  int status = -1;
  bool started = false;
};

}  // namespace

int run_scenario_set(const ScenarioSet& set, const std::string& program) {
  const SuiteStamp stamp = SuiteStamp::now();
  std::vector<std::string> faults = set.faults;
  faults.resize(set.files.size());
  std::unique_ptr<OutputFile> junit, json;
  if (!set.junit.empty()) junit = std::make_unique<OutputFile>(set.junit, "--junit");
  if (!set.json.empty()) json = std::make_unique<OutputFile>(set.json, "--json");

  TempDir temp;
  std::vector<Child> children(set.files.size());
  for (size_t i = 0; i < children.size(); ++i) {
    const std::string n = std::to_string(i);
    children[i].file = set.files[i];
    children[i].json = temp.file(n + ".json");
    children[i].out = temp.file(n + ".out");
    children[i].err = temp.file(n + ".err");
  }
  unsigned jobs = set.jobs ? set.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = std::min<unsigned>(jobs, static_cast<unsigned>(children.size()));
  // From here Ctrl-C, SIGTERM and SIGHUP end the runs: each running one is handed the signal
  // (and writes its outputs as a run so ended does), none starts after it, and the reports of
  // all of them are still written.
  catch_interrupts();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Process*> running(children.size(), nullptr);
  size_t over = 0;  // workers done
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < jobs; ++w)
    workers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < children.size();) {
        Child& c = children[i];
        if (!faults[i].empty()) continue;
        std::vector<std::string> argv = {program, "--scenario", c.file, "--json", c.json, "--serial", c.out};
        argv.insert(argv.end(), set.child_args.begin(), set.child_args.end());
        std::unique_ptr<Process> process;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (interrupted()) continue;  // not started: c.started stays false
          process = std::make_unique<Process>(argv, c.out + ".stdout", c.err);
          running[i] = process.get();
          c.started = true;
        }
        const int status = process->wait();
        {
          std::lock_guard<std::mutex> lock(mutex);
          running[i] = nullptr;
          c.status = status;
        }
        process.reset();
        std::remove((c.out + ".stdout").c_str());
      }
      std::lock_guard<std::mutex> lock(mutex);
      ++over;
      changed.notify_all();
    });
  {
    std::unique_lock<std::mutex> lock(mutex);
    bool handed_on = false;
    while (over < workers.size()) {
      // A signal only sets a flag: it is looked at every few milliseconds while the runs go on.
      changed.wait_for(lock, std::chrono::milliseconds(20));
      if (interrupted() && !handed_on) {
        handed_on = true;
        for (Process* p : running)
          if (p) p->signal(interrupt_signal());
      }
    }
  }
  for (std::thread& t : workers) t.join();

  // In the order given: each run's messages, and its summary for the reports.
  int worst = 0;
  std::vector<nlohmann::json> runs;
  for (size_t i = 0; i < children.size(); ++i) {
    const Child& c = children[i];
    if (!faults[i].empty()) {
      std::fprintf(stderr, "voltmon-sim: %s\n", faults[i].c_str());
      worst = std::max(worst, 2);
      runs.push_back(error_run(c.file, 2, faults[i]));
      continue;
    }
    const std::string err = slurp(c.err);
    if (!set.quiet || c.status != 0) std::fputs(err.c_str(), stderr);
    if (!c.started) {
      worst = std::max(worst, interrupted_status());
      runs.push_back(error_run(c.file, interrupted_status(), "not run: interrupted before it started"));
      continue;
    }
    nlohmann::json run;
    try {
      const nlohmann::json doc = nlohmann::json::parse(slurp(c.json));
      run = doc.at("runs").at(0);
    } catch (const std::exception&) {
      // The run did not get as far as its summary (a usage error, or it was killed).
      std::string message = err;
      while (!message.empty() && message.back() == '\n') message.pop_back();
      const size_t nl = message.find('\n');
      if (nl != std::string::npos) message.resize(nl);
      const std::string program = "voltmon-sim: ";
      if (message.rfind(program, 0) == 0) message.erase(0, program.size());
      run = error_run(c.file, c.status, message);
    }
    std::remove((c.out).c_str());
    worst = std::max(worst, c.status);
    runs.push_back(std::move(run));
  }
  if (json) {
    const std::string text = json_text(runs);
    json->write(text.data(), text.size());
    json->commit();
  }
  if (junit) {
    const std::string text = junit_xml(runs, stamp);
    junit->write(text.data(), text.size());
    junit->commit();
  }
  size_t passed = 0;
  for (const auto& r : runs) passed += r.value("result", "") == "passed";
  if (!set.quiet)
    std::fprintf(stderr, "voltmon-sim: %zu of %zu scenarios passed\n", passed, runs.size());
  // Ended by a signal: the status says which, as the shell would for the program itself.
  return interrupted() ? interrupted_status() : worst;
}

}  // namespace sim
