// Keeps velmor-run's standard output for its own summary. The nodes print
// their diagnostic lines (Velmor::Connect and the like) with printf, on their
// control threads; velmor-run prints its summary on the main thread. Once
// installed, standard output sorts what is written by the thread that writes
// it: the main thread's text goes to the real standard output unchanged,
// every other thread's lines go to standard error, each prefixed with
// "velmor-run: node: " and otherwise as the node printed them, or nowhere
// under --quiet. Main thread.
#pragma once

enum class node_lines {
	kShow, // to standard error, prefixed
	kDrop,
};

// Installs the sorting stream as `stdout`. Call once, on the main thread,
// before any node exists. A line a thread leaves unfinished is written when
// the thread ends.
// `summaryFD` is where the main thread's text goes: standard output, or
// standard error when standard output carries the stream itself (-o -).
void install_node_diagnostics(node_lines lines, int summaryFD = 1);
