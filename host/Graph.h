// velmor-run graph [--output FILE]: the media services' graph as Graphviz
// DOT, in the manner of pw-dot. Main thread.
#pragma once

#include <string>

namespace CLI {
class App;
}
struct media_graph;

struct graph_options {
	// Empty: DOT on standard output. FILE.dot or FILE.gv: DOT into it;
	// FILE.svg, FILE.png or FILE.pdf: drawn by Graphviz's dot.
	std::string output;
};

// Adds graph's options to `command`.
void add_graph_options(CLI::App& command, graph_options* options);
// Before the media services are reached: the output's type and folder. -1
// when graph may run, else the exit status after one line on standard
// error.
int check_graph_options(const graph_options& options);
// Runs graph and returns the exit status.
int draw_media_graph(const graph_options& options);
// The graph as DOT.
std::string graph_dot(const media_graph& graph);
