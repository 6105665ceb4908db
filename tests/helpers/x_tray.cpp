// A system tray on an X display, for tests that drive the real program's tray icon: no
// desktop runs under Xvfb, so nothing else offers one. It takes the tray selection of the
// display's screen, announces itself (the MANAGER message) and docks every icon that asks
// (the XEmbed system tray protocol) into its own window, side by side.
//   x_tray <x> <y> <size>   the tray's window at <x>,<y>; each icon <size> pixels square
// Prints "ready" once it owns the selection and "docked <n> <window>" for each icon (n from
// 0, the icon's left edge at <x> + n * <size>), then serves until it is ended.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// An icon that went away half-way (its program ended) must not end the tray.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr long XEMBED_EMBEDDED_NOTIFY = 0;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: x_tray <x> <y> <size>\n");
        return 2;
    }
    const int x = std::atoi(argv[1]);
    const int y = std::atoi(argv[2]);
    const int size = std::atoi(argv[3]);
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    Display* d = display.get();
    if (!d || size <= 0) {
        std::fprintf(stderr, "cannot open display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);

    // Placed by itself (no window manager needed), wide enough for four icons.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d, screen);
    const Window tray = XCreateWindow(d, root, x, y, static_cast<unsigned>(size * 4), static_cast<unsigned>(size), 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                      &attrs);
    XSelectInput(d, tray, StructureNotifyMask | SubstructureNotifyMask);

    const Atom selection = XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom manager = XInternAtom(d, "MANAGER", False);
    const Atom xembed = XInternAtom(d, "_XEMBED", False);
    const long horizontal = 0;
    XChangeProperty(d, tray, XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&horizontal), 1);
    const long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(d, screen)));
    XChangeProperty(d, tray, XInternAtom(d, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&visual), 1);
    XMapRaised(d, tray);

    XSetSelectionOwner(d, selection, tray, CurrentTime);
    if (XGetSelectionOwner(d, selection) != tray) {
        std::fprintf(stderr, "another tray owns the selection\n");
        return 1;
    }
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = manager;
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(tray);
    XSendEvent(d, root, False, StructureNotifyMask, &announce);
    XSync(d, False);
    std::printf("ready\n");
    std::fflush(stdout);

    int docked = 0;
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != ClientMessage || ev.xclient.message_type != opcode ||
            ev.xclient.data.l[1] != SYSTEM_TRAY_REQUEST_DOCK) {
            continue;
        }
        const auto icon = static_cast<Window>(ev.xclient.data.l[2]);
        XReparentWindow(d, icon, tray, docked * size, 0);
        XResizeWindow(d, icon, static_cast<unsigned>(size), static_cast<unsigned>(size));
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = XEMBED_EMBEDDED_NOTIFY;
        notify.xclient.data.l[3] = static_cast<long>(tray);
        XSendEvent(d, icon, False, NoEventMask, &notify);
        XMapRaised(d, icon);
        XSync(d, False);
        std::printf("docked %d %lu\n", docked, icon);
        std::fflush(stdout);
        ++docked;
    }
}
