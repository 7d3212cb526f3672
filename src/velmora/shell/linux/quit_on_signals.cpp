#include "velmora/shell/quit_on_signals.h"

#include <signal.h>

#include <atomic>

#include <QCoreApplication>

#include "velmora/host/ui_wakeup.h"

namespace velmora::shell {
namespace {

std::atomic<host::UiWakeup*> installed{nullptr};

// Only the wake-up's write(2) runs in the handler; the quit happens on the UI thread.
void onSignal(int) {
    if (auto* w = installed.load()) w->wake();
}

void setHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM}) ::sigaction(s, &action, nullptr);
}

}  // namespace

QuitOnSignals::QuitOnSignals() : wakeup_(std::make_unique<host::UiWakeup>([] { QCoreApplication::quit(); })) {
    installed.store(wakeup_.get());
    setHandler(onSignal);
}

QuitOnSignals::~QuitOnSignals() {
    setHandler(SIG_DFL);
    installed.store(nullptr);
}

}  // namespace velmora::shell
