// memfd areas: made, sealed, checked and mapped. Any thread.
//
// An area that a peer hands over is checked before it is mapped: it must be
// a memfd sealed against shrinking and at least as long as asked, because a
// mapping of a file that shrinks afterwards faults (SIGBUS) on the pages
// that went.

#include "wire/SharedArea.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

status_t shared_area_create(const char* name, size_t size, shared_area* out) {
	int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (fd < 0)
		return B_NO_MEMORY;
	if (ftruncate(fd, off_t(size)) != 0 ||
	    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
	        0) {
		close(fd);
		return B_NO_MEMORY;
	}
	void* address =
	    mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (address == MAP_FAILED) {
		close(fd);
		return B_NO_MEMORY;
	}
	out->fd = fd;
	out->address = address;
	out->size = size;
	return B_OK;
}

status_t shared_area_map(int fd, size_t size, shared_area* out) {
	if (fd < 0 || size == 0)
		return B_BAD_VALUE;
	int seals = fcntl(fd, F_GET_SEALS);
	struct stat info;
	if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &info) != 0 ||
	    !S_ISREG(info.st_mode) || info.st_size < off_t(size))
		return B_BAD_VALUE;
	void* address =
	    mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (address == MAP_FAILED)
		return B_NO_MEMORY;
	out->fd = fd;
	out->address = address;
	out->size = size;
	return B_OK;
}

void shared_area_release(shared_area* area) {
	if (area->address != nullptr)
		munmap(area->address, area->size);
	if (area->fd >= 0)
		close(area->fd);
	area->address = nullptr;
	area->fd = -1;
	area->size = 0;
}
