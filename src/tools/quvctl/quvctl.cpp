// quvctl: the command-line agent of the quv control devices.
//
// Talks to the module only through the four device files (quvmgmt, quvsec,
// quvhmb, quvepdb under --dev-dir, or /run/quv/NAME for the instance -n
// NAME, which must be a quvd mount) with read, write and ioctl, as any
// agent on the unit would. Each subcommand opens the device it needs, does
// one thing and closes it again; receive commands keep their own
// descriptor. An open that finds a device's two files taken is tried again
// for two seconds: another call holds it for a moment. Every command runs
// in a child process that this one waits for, so that Ctrl-C ends it at
// once even when quvd is stopped, and so that a call quvd does not answer
// ends after --timeout (signals.cpp).
//
// Exit codes: 0 done, 1 the device or the system refused, 2 bad usage,
// 3 quvd did not answer within the timeout, 128 + signal number when a
// signal ended the command (130 for SIGINT).
//
// This file holds main; dispatch.cpp the top table of groups and the help
// around them; each group of commands has its file, with its commands'
// help beside their code (common.h lists them), beside the shared parts:
// args.cpp (parsing), device.cpp (the device files), signals.cpp (stop
// signals, the supervising process) and io.cpp (input and output).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "args.h"
#include "common.h"
#include "config.h"
#include "signals.h"

namespace {

int run(int argc, char** argv)
{
    quvctl::Ctx ctx;
    quvctl::Args args = quvctl::parse_global({argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)},
                                             std::getenv("QUV_INSTANCE"), ctx);
    quvctl::set_call_timeout(ctx.timeout_ms);
    return quvctl::run_command(ctx, args, QUV_VERSION);
}

} // namespace

int main(int argc, char** argv)
{
    int status = quvctl::supervise_command();
    if (status >= 0)
        return status;
    try {
        return run(argc, argv);
    } catch (const quvctl::Failure& f) {
        std::fflush(stdout);
        // Each message shows what it quotes with quvlib::printable; a
        // path or name that came in by another way is made safe here.
        std::fprintf(stderr, "quvctl: %s\n", quvlib::printable(f.message, std::string::npos).c_str());
        return f.code;
    }
}
