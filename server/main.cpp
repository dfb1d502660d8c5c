// velmor-media-server: the per-user media server, on its one thread. Started
// by hand it runs in the foreground with its log on standard error, until
// SIGTERM or Ctrl-C; started by a client that found none, it stops once its
// last client has left and the idle time has passed; started by systemd
// (velmor-media-server.socket), it serves on the socket systemd passed it.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "MediaServer.h"
#include "wire/ServerLink.h"
#include "SocketActivation.h"
#include "VelmorVersion.h"

int main(int argc, char** argv) {
	CLI::App app{"The per-user media server of velmor's media services"};
	app.set_version_flag("--version", "velmor-media-server " VELMOR_VERSION);
	server_options options;
	app.add_option("--idle-time", options.idle_time,
	               "Stop this many seconds after the last client left "
	               "(default: stay until SIGTERM)");
	app.add_flag("--verbose,-v", options.verbose,
	             "Log a line for every client that connects and every one "
	             "that leaves (by default: start, stop, refusals and faults)");
	CLI11_PARSE(app, argc, argv);

	if (media_server_runtime_dir(&options.dir) != B_OK)
		return 1;
	status_t passed = take_activation_socket(
	    media_server_socket_path(options.dir), &options.listener);
	if (passed == B_BAD_VALUE)
		return 1;
	MediaServer server(options);
	status_t status = server.Start();
	if (status == B_BUSY) {
		fprintf(stderr, "velmor-media-server: another server runs for %s\n",
		        options.dir.c_str());
		return 0;
	}
	if (status != B_OK)
		return 1;
	return server.Run();
}
