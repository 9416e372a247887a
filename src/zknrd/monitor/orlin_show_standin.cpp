// Stand-in until the periodic sampling is built: its console printer prints
// nothing.
void cli_show_orlin(void) {}
