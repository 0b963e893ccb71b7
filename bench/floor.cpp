// The floor for the start-up benchmark: the least a program of pelvarin's
// shape can do. Two threads each lower a flag and spin; the main thread
// waits for both flags, sends the signal once and spins.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

static volatile int flag_one = 1;
static volatile int flag_two = 1;

static void *first(void *)
{
    flag_one = 0;
    for (;;) {
        __asm__ volatile("");
    }
}

static void *second(void *)
{
    flag_two = 0;
    for (;;) {
        __asm__ volatile("");
    }
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        return 0;
    }
    pid_t target = static_cast<pid_t>(strtoul(argv[1], nullptr, 10));
    int signo = static_cast<int>(strtoul(argv[2], nullptr, 10));
    pthread_t a, b;
    pthread_create(&a, nullptr, first, nullptr);
    pthread_create(&b, nullptr, second, nullptr);
    while (flag_one != 0 || flag_two != 0) {
    }
    kill(target, signo);
    for (;;) {
        __asm__ volatile("");
    }
}
