// What the menu-bar agent costs, on fresh virtual Macs with real processes:
//  - from `macsim disk attach` of a set-up drive to the passkey sheet of the
//    child instance, less the agent's fixed 0.75 s wait after a mount, beside
//    its reference: the same child started by hand (`open -n -W … mount-drive`)
//    to the same sheet;
//  - an idle agent: the processor time it uses and the times its threads wake
//    over a quiet period.
// Prints the medians; fails when the insertion's median is over its target,
// or when the idle agent polls.
#include "tests/e2e/drive_test_support.h"
#include "tests/e2e/live_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace ferrolatch;
using namespace ferrolatch::e2e;
using namespace ferrolatch::e2e::drive;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double scanDelaySeconds = 0.75;
constexpr double targetMilliseconds = 150;

struct Options {
    int rounds = 5;
    int idleSeconds = 60;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string fileText(const std::string& path)
{
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Waits until the file holds the text; the time it first did, or none after the limit.
std::optional<Clock::time_point> whenFileHolds(const std::string& path, const std::string& text, double limitSeconds)
{
    auto deadline = Clock::now() + std::chrono::duration<double>(limitSeconds);
    while (Clock::now() < deadline) {
        if (contains(fileText(path), text))
            return Clock::now();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::nullopt;
}

std::string bundleOf(const std::string& executable)
{
    return fs::path(executable).parent_path().parent_path().parent_path().string();
}

// A drive set up and unplugged on a fresh Mac, and the script that cancels its
// passkey sheet (the sheet is what is timed; nothing need unlock).
struct Round : DriveBench {
    std::string manifestPath = work + "/private.json";
    std::string sheet = "Sign in to " + std::string(relyingPartyDomain);

    Round()
    {
        addDisk();
        RunResult initialised = initDrive("disk4", manifestPath);
        if (initialised.status != 0)
            throw std::runtime_error("init-drive failed: " + initialised.err);
        mac.macsimOrThrow({"disk", "detach", "disk4"});
        fs::remove(transcript);
    }

    std::map<std::string, std::string> scripted(bool withAlert) const
    {
        json answers = json::array({json {{"expect", sheet}, {"button", "Cancel"}}});
        if (withAlert)
            answers.push_back(json {{"expect", "Could not unlock this Ferrolatch disk"}, {"button", "OK"}});
        auto environment = mac.environment();
        environment["FERROLATCH_UI_SCRIPT"] = json {{"acrossProcesses", true}, {"answers", answers}}.dump();
        environment["FERROLATCH_UI_TRANSCRIPT"] = transcript;
        return environment;
    }
};

bool menuBarShows(const VirtualMac& mac, const std::string& text, double limitSeconds)
{
    auto deadline = Clock::now() + std::chrono::duration<double>(limitSeconds);
    while (Clock::now() < deadline) {
        if (contains(mac.macsim({"menubar"}).out, text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void quit(const VirtualMac& mac, LiveProcess& agent)
{
    mac.macsim({"menubar", "click", "Quit Ferrolatch"});
    std::string error;
    agent.wait(error);
}

// Returns once the agent has done what it had queued, its start-up scan
// among them: a row chosen from the menu runs after every earlier task. The
// drive then meets an agent at rest, as a drive plugged in later does.
void settle(const VirtualMac& mac)
{
    if (mac.macsim({"menubar", "click", "Scan for Ferrolatch Drives"}).status != 0)
        throw std::runtime_error("the agent did not take a click");
}

// Attach to sheet under the agent, less the scan delay, in milliseconds.
double attachToSheet()
{
    Round round;
    LiveProcess agent(ferrolatchExecutable(), {}, round.scripted(true));
    if (!menuBarShows(round.mac, "Quit Ferrolatch", 20))
        throw std::runtime_error("the agent did not show its menu");
    settle(round.mac);
    auto attached = Clock::now();
    round.mac.macsimOrThrow({"disk", "attach", "disk4"});
    auto shown = whenFileHolds(round.transcript, round.sheet, 20);
    if (!shown)
        throw std::runtime_error("no passkey sheet after the drive was attached");
    double milliseconds = std::chrono::duration<double, std::milli>(*shown - attached).count();
    menuBarShows(round.mac, "(locked)", 20);
    quit(round.mac, agent);
    return milliseconds - scanDelaySeconds * 1000;
}

// The reference: the same child started by hand, to the same sheet.
double childToSheet()
{
    Round round;
    round.mac.macsimOrThrow({"disk", "attach", "disk4"});
    auto started = Clock::now();
    LiveProcess child(round.mac.sysroot() + "/usr/bin/open",
                      {"-n", "-W", bundleOf(ferrolatchExecutable()), "--args", "mount-drive", round.manifestPath},
                      round.scripted(false));
    auto shown = whenFileHolds(round.transcript, round.sheet, 20);
    std::string error;
    child.wait(error);
    if (!shown)
        throw std::runtime_error("the child showed no passkey sheet");
    return std::chrono::duration<double, std::milli>(*shown - started).count();
}

struct Usage {
    double cpuSeconds = 0;
    long wakeUps = 0; // context switches of every thread
};

Usage usageOf(int pid)
{
    Usage usage;
    std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15)
            ticks += std::stol(field);
        if (index == 15)
            break;
    }
    usage.cpuSeconds = double(ticks) / double(sysconf(_SC_CLK_TCK));
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream status(fileText(task.path().string() + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                usage.wakeUps += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return usage;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int index = 1; index + 1 < argc; index += 2) {
        std::string name = argv[index];
        if (name == "--rounds")
            options.rounds = std::max(1, std::atoi(argv[index + 1]));
        else if (name == "--idle-seconds")
            options.idleSeconds = std::max(1, std::atoi(argv[index + 1]));
    }
    return options;
}

}

int main(int argc, char** argv)
{
    Options options = parse(argc, argv);
    try {
        std::vector<double> agentTimes, childTimes;
        for (int round = 0; round < options.rounds; ++round) {
            agentTimes.push_back(attachToSheet());
            childTimes.push_back(childToSheet());
        }
        double agentMedian = median(agentTimes), childMedian = median(childTimes);
        std::printf("attach to passkey sheet under the agent, less the 0.75 s scan delay: median %.1f ms over %d "
                    "(target %.0f ms)\n", agentMedian, options.rounds, targetMilliseconds);
        std::printf("reference, the child started by hand to the same sheet:              median %.1f ms\n",
                    childMedian);

        Round idle;
        LiveProcess agent(ferrolatchExecutable(), {}, idle.scripted(false));
        if (!menuBarShows(idle.mac, "Quit Ferrolatch", 20))
            throw std::runtime_error("the idle agent did not show its menu");
        settle(idle.mac);
        // At rest once a quarter second passes without a thread waking: the
        // tail of the start-up is not idling. A polling agent never comes to
        // rest, and is measured after five seconds all the same.
        for (int quarter = 0; quarter < 20; ++quarter) {
            long woken = usageOf(agent.pid()).wakeUps;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (usageOf(agent.pid()).wakeUps == woken)
                break;
        }
        Usage before = usageOf(agent.pid());
        std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
        Usage after = usageOf(agent.pid());
        quit(idle.mac, agent);
        double share = (after.cpuSeconds - before.cpuSeconds) / options.idleSeconds * 100;
        long wakeUps = after.wakeUps - before.wakeUps;
        std::printf("idle agent over %d s: %.3f %% of a core (target under 0.1 %%), %ld thread wake-ups (target 0)\n",
                    options.idleSeconds, share, wakeUps);

        // The insertion is held to its target; idle, a polling loop fails
        // at once, not a slow machine. One round is the test run's smoke: the
        // median of one, on a machine busy with other tests, says nothing.
        bool overTarget = options.rounds >= 3 && agentMedian > targetMilliseconds;
        if (overTarget || agentMedian < 0 || share > 1 || wakeUps > 2 * options.idleSeconds) {
            std::fprintf(stderr, "agent_bench: a figure is far over its target\n");
            return 1;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "agent_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
