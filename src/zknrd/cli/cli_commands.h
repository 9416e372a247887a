// The console commands the parser dispatches to that live in files of their
// own: "set", "show", "test", "hal", "log", "bmic"/"ciss" and "vc_test".
#pragma once

void cli_set(int count, char** words, int* lengths);
void cli_show(int count, char** words, int* lengths);
void cli_test(int count, char** words, int* lengths);
void cli_hal(int count, char** words, int* lengths);
void cli_log(int count, char** words, int* lengths);
void cli_bmic(int count, char** words, int* lengths);
void cli_vc_test(int count, char** words, int* lengths);
