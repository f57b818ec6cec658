// Prints the pointer's buttons held down on $DISPLAY, as the X server keeps
// them (Button1 = 0x100 ... Button5 = 0x1000), in hex.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

int main() {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr);
    const int status = reply == nullptr ? 1 : 0;
    if (reply != nullptr) std::printf("0x%x\n", reply->mask & 0x1f00u);
    std::free(reply);
    xcb_disconnect(conn);
    return status;
}
