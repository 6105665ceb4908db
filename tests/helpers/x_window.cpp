// Finds and closes top-level windows on an X display, for tests that drive the real
// program under Xvfb:
//   x_window wait  <title> <timeout-ms>   exits 0 once a mapped window whose title starts so exists
//   x_window close <title>                asks every such window to close (WM_DELETE_WINDOW),
//                                         the way a window manager's close button does
//   x_window wm    <any> <timeout-ms>     exits 0 once a window manager runs on the display
//                                         (_NET_SUPPORTING_WM_CHECK on the root window)
//   x_window gone  <title> <timeout-ms>   exits 0 once no mapped window's title starts so
//   x_window popup <title> <timeout-ms>   exits 0 once a popup titled so is mapped (placed by
//                                         the program itself, not a tooltip): an open menu
//   x_window notip <any> <timeout-ms>     exits 0 once no tooltip-type window (a tray icon's
//                                         message balloon, say) is mapped
//   x_window mapfirst <title> <timeout-ms> prints "watching" once it sees every change, then
//                                         waits for the window titled so to be unmapped: exits
//                                         0 when a window placed by its program (a balloon) was
//                                         mapped before that, 1 when none was
// The last three look again at each change of the root window's children (map, unmap,
// destroy), which is when their answer can change; the timeout only guards a hang.
// Icons docked in a system tray are no windows here.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A window that goes away while the tree is walked (a closing popup) is no error here.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string window_title(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

bool has_type(Display* d, Window w, Atom wanted) {
    const Atom property = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d, w, property, 0, 32, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == wanted;
    }
    if (data) XFree(data);
    return found;
}

bool has_property(Display* d, Window w, const char* name) {
    int count = 0;
    Atom* props = XListProperties(d, w, &count);
    const Atom wanted = XInternAtom(d, name, False);
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || props[i] == wanted;
    if (props) XFree(props);
    return found;
}

// Mapped windows that `matches`, the whole tree below `w`. Icons docked in a system tray
// (the children of a window that announces a tray orientation) belong to the tray, not to
// the windows a user closes: they are left out.
template <typename Match>
void collect_if(Display* d, Window w, const Match& matches, std::vector<Window>& out) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && matches(w, attrs)) out.push_back(w);
    if (has_property(d, w, "_NET_SYSTEM_TRAY_ORIENTATION")) return;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) collect_if(d, children[i], matches, out);
        if (children) XFree(children);
    }
}

void collect(Display* d, Window w, const std::string& wanted, std::vector<Window>& out) {
    collect_if(d, w, [&](Window c, const XWindowAttributes&) { return window_title(d, c).rfind(wanted, 0) == 0; }, out);
}

// Blocks until the X server sends this client an event, or until `deadline`; false at the
// deadline. The events themselves only wake the caller, which looks at the tree again.
bool next_change(Display* d, std::chrono::steady_clock::time_point deadline) {
    while (XPending(d) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: x_window wait|close|wm|gone|popup|notip|mapfirst <title or type> [timeout-ms]\n");
        return 2;
    }
    // Closed on every return: an open display is memory a leak checker reports.
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    Display* d = display.get();
    if (!d) {
        std::fprintf(stderr, "cannot open display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    const std::string mode = argv[1];
    const std::string title = argv[2];
    if (mode == "wait") {
        const auto limit = std::chrono::milliseconds(argc > 3 ? std::atol(argv[3]) : 30000);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::vector<Window> found;
            collect(d, DefaultRootWindow(d), title, found);
            if (!found.empty()) {
                std::printf("%lu\n", found.front());
                return 0;
            }
            if (std::chrono::steady_clock::now() > deadline) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (mode == "gone" || mode == "popup" || mode == "notip") {
        const auto limit = std::chrono::milliseconds(argc > 3 ? std::atol(argv[3]) : 30000);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const Atom tooltip = XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
        const auto popup = [&](Window c, const XWindowAttributes& attrs) {
            return attrs.override_redirect && !has_type(d, c, tooltip) && window_title(d, c).rfind(title, 0) == 0;
        };
        const auto tip = [&](Window c, const XWindowAttributes&) { return has_type(d, c, tooltip); };
        // Selected before the first look: a change after it wakes the next wait.
        XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
        XSync(d, False);
        for (;;) {
            std::vector<Window> found;
            if (mode == "gone") {
                collect(d, DefaultRootWindow(d), title, found);
                if (found.empty()) return 0;
            } else if (mode == "notip") {
                collect_if(d, DefaultRootWindow(d), tip, found);
                if (found.empty()) return 0;
            } else {
                collect_if(d, DefaultRootWindow(d), popup, found);
                if (!found.empty()) {
                    std::printf("%lu\n", found.front());
                    return 0;
                }
            }
            if (!next_change(d, deadline)) return 1;
        }
    }
    if (mode == "mapfirst") {
        // The events come in the order the server carried the requests out; the window's
        // title is looked up while it is still there (an unmapped window is not destroyed).
        const auto limit = std::chrono::milliseconds(argc > 3 ? std::atol(argv[3]) : 30000);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
        XSync(d, False);
        std::printf("watching\n");
        std::fflush(stdout);
        bool placed_first = false;
        for (;;) {
            while (XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                if (ev.type == MapNotify && ev.xmap.override_redirect) placed_first = true;
                if (ev.type == UnmapNotify && window_title(d, ev.xunmap.window).rfind(title, 0) == 0) {
                    std::printf("%s\n", placed_first ? "placed window first" : "unmapped first");
                    return placed_first ? 0 : 1;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 2;
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }
    if (mode == "wm") {
        const auto limit = std::chrono::milliseconds(argc > 3 ? std::atol(argv[3]) : 30000);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        for (;;) {
            Atom type;
            int format;
            unsigned long count = 0, after;
            unsigned char* data = nullptr;
            const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                                  &format, &count, &after, &data) == Success &&
                               data && count == 1;
            if (data) XFree(data);
            if (found) return 0;
            if (std::chrono::steady_clock::now() > deadline) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (mode == "close") {
        std::vector<Window> found;
        collect(d, DefaultRootWindow(d), title, found);
        const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
        const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
        for (Window w : found) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = w;
            ev.xclient.message_type = protocols;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(del);
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, w, False, NoEventMask, &ev);
        }
        XFlush(d);
        return found.empty() ? 1 : 0;
    }
    return 2;
}
