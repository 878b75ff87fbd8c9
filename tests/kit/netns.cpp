/*
 * Test helpers that run commands inside a pair of network namespaces named by the KVNETNS
 * variable, through a shell script under the tests directory. NetnsPair gates every namespace
 * helper and aborts when a safety script finds the process in the machine's own namespace.
 * Commands are built as shell text, with every argument single-quoted by Quote, and run through
 * system or popen. RunInNetns gathers the merged output and exit status, and UdpDrops reads UDP
 * error counters from /proc/net/snmp inside one side.
 */
#include "netns.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

namespace {

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

bool InPrivateNetns()
{
    const std::string cmd = std::string(KV_PYTHON) + " " + KV_TESTS_DIR + "/sim/kvsim/safety.py";
    // The safety script reports a private namespace by exiting with 0.
    return Sh(cmd) == 0;
}

const char* NetnsPair()
{
    const char* n = getenv("KVNETNS");
    if (!n || !*n)
        return nullptr;
    // The check runs once per process; later calls reuse the first answer.
    static const bool ok = InPrivateNetns();
    if (!ok) {
        fprintf(stderr, "KVNETNS is set but this is the machine's own network namespace\n");
        abort();
    }
    return n;
}

int RunInNetns(const NetnsOptions& o, const std::vector<std::string>& argv, std::string* output)
{
    std::string cmd = Quote(std::string(KV_TESTS_DIR) + "/netns/kvnetns.sh") + " run";
    if (o.secondSubnet)
        cmd += " --second-subnet";
    if (o.apart)
        cmd += " --apart";
    cmd += std::string(" --side ") + o.side + " --";
    for (const std::string& a : argv)
        cmd += " " + Quote(a);
    cmd += " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return -1;
    char buf[4096];
    size_t n;
    std::string out;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const int rc = pclose(f);
    if (output)
        *output = out;
    // A child killed by a signal is reported as 128.
    const int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
    // The script's own refusals (no root, no pair) start with its name.
    if (status == 2 && out.rfind("kvnetns:", 0) == 0)
        return -1;
    return status;
}

std::vector<std::string> InNetnsSide(const char* side)
{
    const char* pair = NetnsPair();
    // With KVNETNS unset, the namespace name becomes just "-" followed by the side.
    return {"ip", "netns", "exec", std::string(pair ? pair : "") + "-" + side};
}

bool SetNetnsLoss(const char* side, int percent)
{
    const char* pair = NetnsPair();
    return pair && Sh(Quote(std::string(KV_TESTS_DIR) + "/netns/kvnetns.sh") + " loss " + pair + "-" + side + " " +
                      std::to_string(percent)) == 0;
}

long UdpDrops(const char* side)
{
    const char* pair = NetnsPair();
    if (!pair)
        return -1;
    std::string cmd;
    for (const std::string& a : InNetnsSide(side))
        cmd += Quote(a) + " ";
    // Errors from cat are discarded, so an unreadable file shows up as -1 and not as stderr text.
    FILE* f = popen((cmd + "cat /proc/net/snmp 2>/dev/null").c_str(), "r");
    if (!f)
        return -1;
    // Two "Udp:" lines: the field names, then their values.
    std::vector<std::string> names;
    long drops = -1;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "Udp: ", 5) != 0)
            continue;
        std::vector<std::string> words;
        char* save = nullptr;
        for (char* w = strtok_r(line + 5, " \n", &save); w; w = strtok_r(nullptr, " \n", &save))
            words.emplace_back(w);
        if (names.empty()) {
            names = words;
            continue;
        }
        // The second "Udp:" line holds the values; InErrors and SndbufErrors are summed from it.
        // Without it, the result stays -1.
        drops = 0;
        for (size_t i = 0; i < names.size() && i < words.size(); ++i)
            if (names[i] == "InErrors" || names[i] == "SndbufErrors")
                drops += strtol(words[i].c_str(), nullptr, 10);
        break;
    }
    pclose(f);
    return drops;
}

int Sh(const std::string& cmd)
{
    // Both output streams are discarded, and a command that does not exit normally gives -1.
    const int rc = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string SelfExe()
{
    char buf[4096];
    // readlink adds no NUL terminator, so its returned length sets the string size. A failure
    // gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace kvtest
