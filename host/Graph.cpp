// velmor-run graph: the media services' graph as Graphviz DOT (a box for
// each node with its program and latency, a record of its inputs and
// outputs with their formats, and an edge for each connection), printed or
// handed to Graphviz's dot to draw. dot is started without a shell, with
// the file name as one argument of its own. Main thread.
#include "Graph.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "MediaGraph.h"
#include "Options.h"
#include "Report.h"

extern char** environ;

namespace {

// The type of `path` from its extension: "dot" for DOT itself, a type dot
// draws ("svg", "png", "pdf"), or "" when it names none.
std::string output_type(const std::string& path) {
	std::string extension = std::filesystem::path(path).extension().string();
	for (char& c : extension)
		c = char(tolower(static_cast<unsigned char>(c)));
	if (extension == ".dot" || extension == ".gv")
		return "dot";
	if (extension == ".svg" || extension == ".png" || extension == ".pdf")
		return extension.substr(1);
	return "";
}

// `text` as the inside of a DOT string: quotes and backslashes escaped,
// line ends as DOT's centred line breaks.
std::string dot_escaped(const std::string& text) {
	std::string out;
	for (char c : text) {
		if (c == '"' || c == '\\')
			out += '\\';
		if (c == '\n') {
			out += "\\n";
			continue;
		}
		out += c;
	}
	return out;
}

// The same inside a record label, where braces, bars and angle brackets
// are fields and ports.
std::string record_escaped(const std::string& text) {
	std::string out;
	for (char c : dot_escaped(text)) {
		if (c == '{' || c == '}' || c == '|' || c == '<' || c == '>')
			out += '\\';
		out += c;
	}
	return out;
}

std::string node_id(const graph_node& node) {
	return "node" + std::to_string(node.info.node);
}

bool write_all(int fd, const std::string& text) {
	const char* data = text.data();
	size_t left = text.size();
	while (left > 0) {
		ssize_t written = write(fd, data, left);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		data += written;
		left -= size_t(written);
	}
	return true;
}

// Runs `dot -TTYPE -o PATH` with `text` on its standard input. The exit
// status: 0, kExitFile when dot could not write, kExitFailure when there
// is no dot.
int run_dot(const std::string& type, const std::string& path,
            const std::string& text) {
	int input[2];
	if (pipe2(input, O_CLOEXEC) != 0) {
		fprintf(stderr, "velmor-run: graph: %s\n", strerror(errno));
		return kExitFailure;
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
	const std::string typeArgument = "-T" + type;
	std::vector<char*> argv = {const_cast<char*>("dot"),
	                           const_cast<char*>(typeArgument.c_str()),
	                           const_cast<char*>("-o"),
	                           const_cast<char*>(path.c_str()), nullptr};
	pid_t pid = -1;
	int spawned =
	    posix_spawnp(&pid, "dot", &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	close(input[0]);
	if (spawned != 0) {
		close(input[1]);
		fprintf(stderr,
		        "velmor-run: graph: --output %s needs Graphviz's dot, which "
		        "cannot be run: %s (give FILE.dot for the DOT text alone)\n",
		        path.c_str(), strerror(spawned));
		return kExitFailure;
	}
	// dot that stops reading must not end velmor-run.
	signal(SIGPIPE, SIG_IGN);
	bool sent = write_all(input[1], text);
	close(input[1]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "velmor-run: graph: dot could not draw %s\n",
		        path.c_str());
		return kExitFile;
	}
	return kExitOK;
}

} // namespace

std::string graph_dot(const media_graph& graph) {
	std::string out = "digraph \"media services\" {\n"
	                  "\trankdir=LR;\n"
	                  "\tnode [shape=record, fontname=\"sans\", fontsize=10];\n"
	                  "\tedge [fontname=\"sans\", fontsize=9];\n";
	for (const graph_node& node : graph.nodes) {
		std::string title = node.label;
		if (node.name != node.label)
			title += "\n" + node.name;
		title += "\nnode " + std::to_string(node.info.node) + ", pid " +
		         std::to_string(node.info.owner_pid);
		if (node.latency >= 0)
			title += "\nlatency " + std::to_string(node.latency) + " us";
		std::string inputs, outputs;
		for (const graph_endpoint& input : node.inputs) {
			inputs += (inputs.empty() ? "" : "|") + std::string("<") +
			          input.port + "> " + record_escaped(input.port);
		}
		for (const graph_endpoint& output : node.outputs) {
			outputs += (outputs.empty() ? "" : "|") + std::string("<") +
			           output.port + "> " + record_escaped(output.port);
		}
		std::string label = "{";
		if (!inputs.empty())
			label += "{" + inputs + "}|";
		label += record_escaped(title);
		if (!outputs.empty())
			label += "|{" + outputs + "}";
		label += "}";
		out += "\t" + node_id(node) + " [label=\"" + label + "\"];\n";
	}
	// An edge for each connection, from the output's side, labelled with
	// its format.
	for (const graph_node& node : graph.nodes) {
		for (const graph_endpoint& output : node.outputs) {
			if (output.peer.empty())
				continue;
			const graph_node* consumer = nullptr;
			const graph_endpoint* input =
			    graph.FindInput(output.peer, &consumer);
			if (input == nullptr)
				continue;
			out += "\t" + node_id(node) + ":" + output.port + " -> " +
			       node_id(*consumer) + ":" + input->port + " [label=\"" +
			       dot_escaped(format_description(output.format)) + "\"];\n";
		}
	}
	return out + "}\n";
}

void add_graph_options(CLI::App& command, graph_options* options) {
	command.add_option(
	    "--output,-o", options->output,
	    "Write the graph to this file: FILE.dot or FILE.gv as DOT, FILE.svg, "
	    "FILE.png or FILE.pdf drawn by Graphviz's dot (default: DOT on "
	    "standard output)");
}

int check_graph_options(const graph_options& options) {
	if (options.output.empty())
		return -1;
	if (output_type(options.output).empty())
		return usage_error("graph: --output: " + options.output +
		                   ": unknown type (known: dot, gv, svg, png, pdf)");
	std::filesystem::path folder =
	    std::filesystem::path(options.output).parent_path();
	if (folder.empty())
		folder = ".";
	std::error_code error;
	if (!std::filesystem::is_directory(folder, error)) {
		fprintf(stderr, "velmor-run: graph: cannot write %s: no folder %s\n",
		        options.output.c_str(), folder.c_str());
		return kExitFile;
	}
	return -1;
}

int draw_media_graph(const graph_options& options) {
	status_t status = use_media_server();
	if (status != B_OK) {
		fprintf(stderr, "velmor-run: graph: no media server: %s\n",
		        strerror_kit(status));
		return kExitFailure;
	}
	media_graph graph;
	std::string error;
	if (read_media_graph(&graph, &error) != B_OK) {
		fprintf(stderr, "velmor-run: graph: %s\n", error.c_str());
		return kExitFailure;
	}
	const std::string text = graph_dot(graph);
	if (options.output.empty()) {
		fputs(text.c_str(), stdout);
		if (fflush(stdout) != 0 || ferror(stdout)) {
			fprintf(stderr, "velmor-run: graph: cannot write to standard "
			                "output\n");
			return kExitFile;
		}
		return kExitOK;
	}
	const std::string type = output_type(options.output);
	if (type != "dot")
		return run_dot(type, options.output, text);
	FILE* file = fopen(options.output.c_str(), "w");
	if (file == nullptr) {
		fprintf(stderr, "velmor-run: graph: cannot write %s: %s\n",
		        options.output.c_str(), strerror(errno));
		return kExitFile;
	}
	bool written = fputs(text.c_str(), file) >= 0;
	written = fclose(file) == 0 && written;
	if (!written) {
		fprintf(stderr, "velmor-run: graph: cannot write %s\n",
		        options.output.c_str());
		return kExitFile;
	}
	return kExitOK;
}
