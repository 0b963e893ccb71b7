// Definitions of the published variables. kill_bool is the only one that
// starts non-zero, so it is the only one in .data; the rest are in .bss.
#include "published.h"

extern "C" {

volatile int32_t pid = 0;
volatile int32_t sig = 0;
volatile int32_t kill_bool = 1;
volatile int32_t lock_one = 0;
volatile int32_t lock_two = 0;

pthread_t tester_thread_one = 0;
pthread_t tester_thread_two = 0;

volatile int32_t bak_recursive_count = 0;
volatile int32_t ret_count = 0;
volatile int32_t bak_two_count = 0;
volatile int32_t sig_rec = 0;

}  // extern "C"
