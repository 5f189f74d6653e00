// Starts a program on the X display of $DISPLAY and times, as the user sees it, the span from
// its exec to the first frame of its window that is not the bare background: the X Damage
// extension reports every drawing into the program's windows, and each report is checked by
// reading the window back, so a cleared background does not count. Then it waits until the
// program has been idle for a while, reads its memory, and ends it.
//
//   first_frame IDLE_MS PROGRAM [ARGUMENTS...]
//
// Prints one line on standard output:
//   frame-ms <exec to first frame> cpu-ms <its processor time by then> rss-kib <resident>
//   pss-kib <proportional> size <w>x<h>
// Ends with status 1 and a reason when no frame came within 20 seconds.

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

enum { kMaxWatched = 64, kDeadlineMs = 20000 };

static double NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

// A window's contents are the bare background while every pixel has the same value.
static int ShowsMoreThanBackground(xcb_connection_t* x, xcb_window_t window, int* width,
                                   int* height) {
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(x, xcb_get_geometry(x, window), NULL);
  if (geometry == NULL) return 0;
  *width = geometry->width;
  *height = geometry->height;
  free(geometry);
  if (*width < 32 || *height < 32) return 0;  // a helper window of the toolkit's, not the frame
  xcb_get_image_reply_t* image =
      xcb_get_image_reply(x,
                          xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                        (uint16_t)*width, (uint16_t)*height, UINT32_MAX),
                          NULL);
  if (image == NULL) return 0;
  const uint32_t* pixels = (const uint32_t*)xcb_get_image_data(image);
  const int count = xcb_get_image_data_length(image) / 4;
  int differs = 0;
  for (int i = 1; i < count && !differs; ++i)
    differs = (pixels[i] & 0xffffff) != (pixels[0] & 0xffffff);
  free(image);
  return differs;
}

static long StatusField(pid_t pid, const char* file, const char* field) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
  FILE* status = fopen(path, "r");
  if (status == NULL) return -1;
  char line[256];
  long value = -1;
  const size_t length = strlen(field);
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, field, length) == 0) {
      value = strtol(line + length, NULL, 10);
      break;
    }
  }
  fclose(status);
  return value;
}

// The processor time all threads of the process have used so far, in milliseconds: steadier than
// the wall time when other programs share the machine.
static double CpuMs(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
  DIR* tasks = opendir(path);
  if (tasks == NULL) return -1;
  double total = 0;
  for (struct dirent* task; (task = readdir(tasks)) != NULL;) {
    if (task->d_name[0] == '.') continue;
    char file[320];
    snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", (int)pid, task->d_name);
    FILE* stat = fopen(file, "r");
    if (stat == NULL) continue;
    unsigned long long ns = 0;
    if (fscanf(stat, "%llu", &ns) == 1) total += (double)ns / 1e6;
    fclose(stat);
  }
  closedir(tasks);
  return total;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s IDLE_MS PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const int idleMs = atoi(argv[1]);
  xcb_connection_t* x = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(x)) {
    fprintf(stderr, "first_frame: no X display\n");
    return 1;
  }
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(x, &xcb_damage_id);
  if (damage == NULL || !damage->present) {
    fprintf(stderr, "first_frame: the X server has no Damage extension\n");
    return 1;
  }
  free(xcb_damage_query_version_reply(x, xcb_damage_query_version(x, 1, 1), NULL));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  // Every window the program makes on the root is announced before anything is drawn into it.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x);
  // Drain what came before the program starts.
  for (xcb_generic_event_t* old; (old = xcb_poll_for_event(x)) != NULL;) free(old);

  const double started = NowMs();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  if (child < 0) {
    perror("first_frame: fork");
    return 1;
  }

  xcb_damage_damage_t damages[kMaxWatched];
  int watchedCount = 0;
  double frame = -1;
  double cpu = -1;
  int width = 0, height = 0;
  const int fd = xcb_get_file_descriptor(x);
  while (frame < 0) {
    if (NowMs() - started > kDeadlineMs) break;
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      fprintf(stderr, "first_frame: %s ended before its first frame\n", argv[2]);
      return 1;
    }
    xcb_generic_event_t* event = xcb_poll_for_event(x);
    if (event == NULL) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fd, &readable);
      struct timeval wait = {0, 20000};
      select(fd + 1, &readable, NULL, NULL, &wait);
      continue;
    }
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CREATE_NOTIFY && watchedCount < kMaxWatched) {
      const xcb_window_t window = ((xcb_create_notify_event_t*)event)->window;
      damages[watchedCount] = xcb_generate_id(x);
      xcb_damage_create(x, damages[watchedCount], window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      xcb_flush(x);
      ++watchedCount;
    } else if (type == damage->first_event + XCB_DAMAGE_NOTIFY) {
      const double at = NowMs();
      const xcb_damage_notify_event_t* notify = (const xcb_damage_notify_event_t*)event;
      // Cleared before the window is read, so drawing after the read reports anew.
      xcb_damage_subtract(x, notify->damage, XCB_NONE, XCB_NONE);
      if (ShowsMoreThanBackground(x, notify->drawable, &width, &height)) {
        frame = at;
        cpu = CpuMs(child);
      }
    }
    free(event);
  }
  if (frame < 0) {
    fprintf(stderr, "first_frame: no frame from %s within %d ms\n", argv[2], kDeadlineMs);
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return 1;
  }
  for (int i = 0; i < watchedCount; ++i) xcb_damage_destroy(x, damages[i]);
  xcb_flush(x);

  // Idle: whatever the program defers past its first frame has run by now.
  struct timespec idle = {idleMs / 1000, (long)(idleMs % 1000) * 1000000L};
  while (nanosleep(&idle, &idle) != 0 && errno == EINTR) {
  }
  const long rss = StatusField(child, "status", "VmRSS:");
  const long pss = StatusField(child, "smaps_rollup", "Pss:");
  kill(child, SIGTERM);
  int status;
  for (int i = 0; i < 200 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(10000);
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  xcb_disconnect(x);
  printf("frame-ms %.2f cpu-ms %.2f rss-kib %ld pss-kib %ld size %dx%d\n", frame - started, cpu,
         rss, pss, width, height);
  return 0;
}
