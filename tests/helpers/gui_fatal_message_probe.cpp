// Shows the fatal start-up message the way start-up does (no application object yet) and
// ends with start-up's exit code 1. The fatal-message tests run it under display settings
// where no message box can be shown.

#include "gui/fatal_message.h"

int main() {
    corvan::_show_fatal_error(QStringLiteral("Startup Error"), QStringLiteral("MISSING BINARY: 7zz\n  Expected at: /opt/x/7zz"));
    return 1;
}
