// korvane: the command-line face of the library.
//
//   korvane invert [--gpu] [--device cuda|cpu|emulator|opencl] [--threads N] [--format F] IN [OUT]
//   korvane check [--gpu] [--device cuda|cpu|emulator|opencl] [--threads N] [--format F] IN
//   mpirun -np P korvane invert|check --mpi [--threads N] IN.npy [OUT.npy]
//   korvane help [SUBCOMMAND]
//
// Matrices are read and written in the format their file name ends with:
// .npy, .mtx, .csv or text (IN or OUT of "-" is standard input or output,
// in the format --format names, text by default); a .npy array of shape
// (..., n, n) is a stack, inverted matrix by matrix. --device implies
// --gpu. Options stand before the subcommand or after it.
#include "commands.h"
#include "environment.h"
#include "mpi_commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* environmentHelp = R"(Environment:
  KORVANE_THREADS=N      threads for one inversion on the host path (0: every CPU; unset: 1)
  KORVANE_DEVICE=NAME    back-end of the device path: cuda, opencl, cpu (the same bits fast on the CPU),
                         or emulator (the CPU stand-in for a GPU)
  KORVANE_EMU_THREADS=N  the emulator's workers (0: one per CPU)
  KORVANE_EMU_ORDER=O    the emulator's order of threads and blocks: ascending, descending, shuffled,
                         or THREADS,BLOCKS
  KORVANE_EMU_MEMORY=B   bytes of device memory the emulator lets allocations take
A value the library cannot use leaves its default; korvane warns of it.

Exit status: 0 done, 1 the inversion or a file failed, 2 the command line is wrong,
3 an inverse that the library's check rejects (written all the same).)";

const std::vector<std::string> backEnds{"cuda", "cpu", "emulator", "opencl"};

struct Settings {
    kvtool::Options options;
    std::optional<unsigned> threads;
    std::string device;
};

// Options that a subcommand takes wherever they stand: before it (on the
// program) or after it.
void addCommonOptions(CLI::App& app, Settings& s) {
    app.add_option_function<unsigned>(
        "--threads", [&s](unsigned threads) { s.threads = threads; },
        "threads for the host path and the residuals of check (at most the usable CPUs); 0 for every CPU "
        "(sets KORVANE_THREADS)");
    app.add_flag("--gpu", s.options.gpu, "invert on the device path");
    app.add_flag("--mpi", s.options.mpi,
                 "invert with the ranks of an MPI job (mpirun -np P korvane ...), each reading and writing its own "
                 "rows of .npy files; --threads is per rank");
    app.add_option("--device", s.device, "back-end of the device path, which it implies (sets KORVANE_DEVICE)")
        ->check(CLI::IsMember(backEnds));
    const std::map<std::string, kvtool::Format> formats{{"text", kvtool::Format::text},
                                                        {"csv", kvtool::Format::csv},
                                                        {"npy", kvtool::Format::npy},
                                                        {"mtx", kvtool::Format::mtx}};
    app.add_option_function<std::string>(
           "--format", [&s, formats](const std::string& name) { s.options.format = formats.at(name); },
           "the format of - (standard input and output); files go by their ending")
        ->type_name("text|csv|npy|mtx")
        ->transform(CLI::IsMember(formats, CLI::ignore_case).description(""));
}

// The options become the library's settings; the library cannot say that
// it ignores one, so the program does.
void applySettings(Settings& s) {
    if (s.threads) {
        setenv("KORVANE_THREADS", std::to_string(*s.threads).c_str(), 1);
        s.options.checkThreads = *s.threads;
    }
    if (!s.device.empty()) {
        setenv("KORVANE_DEVICE", s.device.c_str(), 1);
        s.options.gpu = true;  // naming a back-end asks for the path it runs
    }
    for (const std::string& setting : kvcommon::unusableSettings())
        std::cerr << "korvane: warning: " << setting << " is not used: the default applies instead\n";
    const char* device = std::getenv("KORVANE_DEVICE");
    if (device != nullptr && *device != '\0' && std::find(backEnds.begin(), backEnds.end(), device) == backEnds.end())
        std::cerr << "korvane: warning: KORVANE_DEVICE=" << device
                  << " names no back-end (cuda, cpu, emulator or opencl): the device path cannot run\n";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Inverts a dense square matrix of floats, to the same bits on every machine.", "korvane"};
    app.set_version_flag("--version", "korvane " KORVANE_VERSION);
    app.require_subcommand(1);
    app.footer(environmentHelp);
    Settings s;
    addCommonOptions(app, s);

    const char* inHelp = "the matrix: .npy, .mtx, .csv or text; - for standard input";
    CLI::App* invertCommand = app.add_subcommand("invert", "Write the inverse of the matrix in IN to OUT");
    invertCommand->add_option("IN", s.options.in, inHelp)->required();
    invertCommand->add_option("OUT", s.options.out,
                              "where to write the inverse, in the same formats; standard output if absent");
    addCommonOptions(*invertCommand, s);

    CLI::App* checkCommand =
        app.add_subcommand("check", "Invert the matrix in IN and report the result, the times and the residuals");
    checkCommand->add_option("IN", s.options.in, inHelp)->required();
    addCommonOptions(*checkCommand, s);

    CLI::App* helpCommand = app.add_subcommand("help", "Show this help, or a subcommand's");
    std::string topic;
    helpCommand->add_option("SUBCOMMAND", topic)->check(CLI::IsMember({"invert", "check", "help"}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 calls a word that names no subcommand a missing subcommand.
        const std::vector<std::string> rest = app.remaining();
        if (app.get_subcommands().empty() && !rest.empty() && rest.front().rfind('-', 0) != 0) {
            std::cerr << "korvane: unknown subcommand '" << rest.front() << "'; the subcommands:";
            for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
                std::cerr << ' ' << command->get_name();
            std::cerr << '\n';
            return kvtool::exitUsage;
        }
        // Help and --version are "errors" of status 0.
        return app.exit(e) == 0 ? 0 : kvtool::exitUsage;
    }
    if (helpCommand->parsed()) {
        // App::help() would show the help of the subcommand that ran: help's.
        std::cout << (topic.empty() ? app.get_formatter()->make_help(&app, "korvane", CLI::AppFormatMode::Normal)
                                    : app.get_subcommand(topic)->help("korvane"));
        return 0;
    }
    applySettings(s);
    try {
        if (s.options.mpi) return invertCommand->parsed() ? kvtool::invertMpi(s.options) : kvtool::checkMpi(s.options);
        return invertCommand->parsed() ? kvtool::invert(s.options) : kvtool::check(s.options);
    } catch (const std::bad_alloc&) {
        // The library's own allocations answer KORVANE_ENOMEM; this is the
        // program's, past reading the matrix and making room for its inverse.
        std::cerr << "korvane: not enough memory for the program's own work (the residuals or the output)\n";
        return kvtool::exitFailure;
    }
}
