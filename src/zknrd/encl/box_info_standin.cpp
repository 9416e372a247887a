// Stand-in until the enclosures' console printer is built: it prints nothing.
void show_box_info(void) {}
