// The Python LAN device peer (tests/sim/ovc/lanpeer.py) and the other test processes as child
// processes: the peer's port, their output lines, and commands written to their standard input.
// Closing stdin ends them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovc_test {

// A child process with its standard input and output on pipes: commands written to it, its
// output lines collected. With `portLine` its first "PORT n" line gives port() instead.
class ChildProc {
 public:
  ~ChildProc() { Stop(); }
  // Runs argv (the first element found on PATH) for as long as its input stays open.
  bool Launch(const std::vector<std::string>& argv, bool portLine) {
    portLine_ = portLine;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    inFd_ = in[1];
    outFd_ = out[0];
    reader_ = std::thread([this] { Read(); });
    return true;
  }
  // Waits for the PORT line: false when the process ended or timeoutMs passed without it.
  bool WaitPort(int timeoutMs) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return port_ != 0 || done_; });
    return port_ != 0;
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    if (inFd_ >= 0) (void)!write(inFd_, l.data(), l.size());
  }
  // How long Stop gives the process to leave by itself before it is killed.
  void SetStopGrace(int ms) { graceMs_ = ms; }
  // Ends it as its user would ("quit", then its input closed); the exit status, or -1 when it
  // had to be killed.
  int Stop() {
    int status = -1;
    if (inFd_ >= 0) {
      Send("quit");
      close(inFd_);
      inFd_ = -1;
    }
    if (pid_ > 0) {
      for (int waited = 0; waited < graceMs_ && pid_ > 0; waited += 20) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        } else {
          usleep(20000);
        }
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
    return status;
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Waits until a line containing every one of the texts arrives; returns it, or "".
  std::string WaitFor(const std::vector<std::string>& texts, int timeoutMs, size_t from = 0) {
    std::unique_lock<std::mutex> lk(mu_);
    std::string found;
    cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        bool all = true;
        for (auto& t : texts) all = all && lines_[i].find(t) != std::string::npos;
        if (all) {
          found = lines_[i];
          return true;
        }
      }
      return done_;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_.size();
  }

 private:
  void Read() {
    std::string acc;
    char buf[4096];
    for (;;) {
      ssize_t n = read(outFd_, buf, sizeof buf);
      if (n <= 0) break;
      acc.append(buf, (size_t)n);
      size_t nl;
      while ((nl = acc.find('\n')) != std::string::npos) {
        std::string line = acc.substr(0, nl);
        acc.erase(0, nl + 1);
        std::lock_guard<std::mutex> g(mu_);
        if (portLine_ && port_ == 0 && line.rfind("PORT ", 0) == 0) port_ = (uint16_t)std::stoi(line.substr(5));
        else lines_.push_back(line);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
  }
  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1;
  int graceMs_ = 1000;
  bool portLine_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  uint16_t port_ = 0;
  bool done_ = false;
};

// A Python peer of tests/sim/ovc: it prints "PORT n" first, then JSON event lines.
class LanPeer : public ChildProc {
 public:
  // Another peer script of the folder with the same protocol (PORT line, JSON events).
  void SetScript(const std::string& name) { script_ = name; }
  // prefix: a command that runs the peer elsewhere (a namespace), or empty.
  // script: the peer program under tests/sim/ovc.
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
             const char* script = "lanpeer.py") {
    std::vector<std::string> argv = prefix;
    argv.push_back(OVC_PYTHON);
    // The script chosen here wins over the one set before (SetScript).
    argv.push_back(std::string(OVC_PEER_DIR) + "/" + (std::string(script) != "lanpeer.py" ? script : script_));
    argv.insert(argv.end(), args.begin(), args.end());
    return Launch(argv, true) && WaitPort(20000);
  }

 private:
  std::string script_ = "lanpeer.py";
};

}  // namespace ovc_test
