// A QEMU TCG plugin that counts executed guest instructions, in total and per named address
// range, for the voltmon instruction figures.
//
//   qemu-system-arm ... -plugin ./qemu-insn-count.so,out=FILE,range=NAME:START:END,...[,mark=ADDR]
//
// START and END are hex addresses, END exclusive; up to 15 ranges. Every executed instruction
// adds 1 to the total and to the range its address lies in. An instruction outside every
// range (the runtime libraries: memset, the software double arithmetic, ...) is counted for
// the range whose code ran last before it, as "called" by that range, so that a library
// routine is charged to whoever called it. At exit one line per range goes to FILE (or to
// QEMU's log when no out= is given):
//
//   NAME OWN CALLED        instructions in the range itself, and in library code it called
//   unowned N              library instructions before any range ran
//   total N
//
// With mark=ADDR (hex), every execution of the instruction at ADDR also records the counts so
// far (before that instruction), one line per execution:
//
//   mark K OWN0 CALLED0 OWN1 CALLED1 ... UNOWNED    (K = 1, 2, ...; ranges in the order given)
//
// so that the cost between two passes (one measurement cycle, when ADDR is the entry of the
// sketch's loop()) is the difference of two lines.
//
// With profile=START:END (hex, at most 4 MiB apart), every instruction in that stretch is also
// counted by its own address, and one line per executed address is written:
//
//   pc ADDR COUNT
//
// Built with the host compiler as a shared object. QEMU ships no plugin header here, so the
// few entry points used are declared below (plugin API version 1, as in QEMU 7.2).
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// --- The plugin interface of QEMU, as far as this plugin uses it. ---
typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct {
  const char* target_name;
  struct {
    int min;
    int cur;
  } version;
  bool system_emulation;
  union {
    struct {
      int smp_vcpus;
      int max_vcpus;
    } system;
  };
} qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

#define QEMU_PLUGIN_EXPORT __attribute__((visibility("default")))
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn* insn, qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn* insn, enum qemu_plugin_op op, void* ptr,
                                                uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
void qemu_plugin_outs(const char* string);

QEMU_PLUGIN_EXPORT int qemu_plugin_version = 1;

// --- The counter. ---
#define MAX_RANGES 15
#define OUTSIDE MAX_RANGES  // "no range": library code, or code before any range ran

struct range {
  char name[32];
  uint64_t start, end;
};

static struct range ranges[MAX_RANGES];
static int n_ranges;
static uint64_t own[MAX_RANGES + 1];     // instructions inside range i
static uint64_t called[MAX_RANGES + 1];  // outside every range, after range i last ran
static uintptr_t last_owner = OUTSIDE;
static char out_path[512];

static uint64_t profile_start, profile_end;
static uint64_t* profile;  // one counter per halfword of [profile_start, profile_end)

#define MAX_MARKS 20000
static uint64_t mark_address = UINT64_MAX;
static uint64_t (*marks)[2 * (MAX_RANGES + 1)];
static size_t n_marks;
static bool marks_overflowed;

static void at_mark(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  (void)userdata;
  if (n_marks == MAX_MARKS) {
    marks_overflowed = true;
    return;
  }
  for (int i = 0; i <= MAX_RANGES; ++i) {
    marks[n_marks][2 * i] = own[i];
    marks[n_marks][2 * i + 1] = called[i];
  }
  ++n_marks;
}

// Single vCPU: no locking needed.
static void in_range(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  last_owner = (uintptr_t)userdata;
  ++own[last_owner];
}

static void outside(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  (void)userdata;
  ++called[last_owner];
}

static uintptr_t range_of(uint64_t address) {
  for (int i = 0; i < n_ranges; ++i)
    if (address >= ranges[i].start && address < ranges[i].end) return (uintptr_t)i;
  return OUTSIDE;
}

static void translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < n; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    const uint64_t address = qemu_plugin_insn_vaddr(insn);
    const uintptr_t r = range_of(address);
    // Registered first, so it runs before the instruction is counted.
    if (address == mark_address) qemu_plugin_register_vcpu_insn_exec_cb(insn, at_mark, QEMU_PLUGIN_CB_NO_REGS, NULL);
    if (profile && address >= profile_start && address < profile_end)
      qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                                 &profile[(address - profile_start) / 2], 1);
    if (r == OUTSIDE)
      qemu_plugin_register_vcpu_insn_exec_cb(insn, outside, QEMU_PLUGIN_CB_NO_REGS, NULL);
    else
      qemu_plugin_register_vcpu_insn_exec_cb(insn, in_range, QEMU_PLUGIN_CB_NO_REGS, (void*)r);
  }
}

static void report(qemu_plugin_id_t id, void* userdata) {
  (void)id;
  (void)userdata;
  FILE* f = out_path[0] ? fopen(out_path, "w") : NULL;
  if (f) {
    for (size_t k = 0; k < n_marks; ++k) {
      fprintf(f, "mark %zu", k + 1);
      for (int i = 0; i < n_ranges; ++i) fprintf(f, " %" PRIu64 " %" PRIu64, marks[k][2 * i], marks[k][2 * i + 1]);
      fprintf(f, " %" PRIu64 "\n", marks[k][2 * OUTSIDE + 1]);
    }
    if (marks_overflowed) fprintf(f, "marks-dropped after %d\n", MAX_MARKS);
    for (uint64_t a = profile_start; profile && a < profile_end; a += 2)
      if (profile[(a - profile_start) / 2]) fprintf(f, "pc %" PRIx64 " %" PRIu64 "\n", a, profile[(a - profile_start) / 2]);
  }
  char text[4096];
  size_t used = 0;
  uint64_t total = called[OUTSIDE];
  for (int i = 0; i < n_ranges; ++i) {
    used += (size_t)snprintf(text + used, sizeof(text) - used, "%s %" PRIu64 " %" PRIu64 "\n", ranges[i].name, own[i],
                             called[i]);
    total += own[i] + called[i];
  }
  snprintf(text + used, sizeof(text) - used, "unowned %" PRIu64 "\ntotal %" PRIu64 "\n", called[OUTSIDE], total);
  if (f) {
    fputs(text, f);
    fclose(f);
  } else {
    qemu_plugin_outs(text);
  }
}

static int parse_range(const char* text) {
  const char* colon = strchr(text, ':');
  if (!colon || n_ranges == MAX_RANGES || (size_t)(colon - text) >= sizeof(ranges[0].name)) return -1;
  struct range* r = &ranges[n_ranges];
  memcpy(r->name, text, (size_t)(colon - text));
  r->name[colon - text] = '\0';
  char* end = NULL;
  r->start = strtoull(colon + 1, &end, 16);
  if (*end != ':') return -1;
  r->end = strtoull(end + 1, &end, 16);
  if (*end != '\0' || r->end < r->start) return -1;
  ++n_ranges;
  return 0;
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "range=", 6) == 0) {
      if (parse_range(argv[i] + 6) != 0) {
        fprintf(stderr, "qemu-insn-count: bad range '%s' (expected range=NAME:START:END, hex)\n", argv[i] + 6);
        return -1;
      }
    } else if (strncmp(argv[i], "mark=", 5) == 0) {
      char* end = NULL;
      mark_address = strtoull(argv[i] + 5, &end, 16) & ~(uint64_t)1;  // a Thumb symbol's bit 0 is no address bit
      if (*end != '\0') {
        fprintf(stderr, "qemu-insn-count: bad mark '%s' (expected mark=ADDR, hex)\n", argv[i] + 5);
        return -1;
      }
      if (!marks) marks = calloc(MAX_MARKS, sizeof(*marks));
      if (!marks) return -1;
    } else if (strncmp(argv[i], "profile=", 8) == 0) {
      char* end = NULL;
      profile_start = strtoull(argv[i] + 8, &end, 16) & ~(uint64_t)1;
      if (*end == ':') profile_end = strtoull(end + 1, &end, 16);
      if (*end != '\0' || profile_end <= profile_start || profile_end - profile_start > 4 * 1024 * 1024) {
        fprintf(stderr, "qemu-insn-count: bad profile '%s' (expected profile=START:END, hex)\n", argv[i] + 8);
        return -1;
      }
      profile = calloc((profile_end - profile_start) / 2, sizeof(uint64_t));
      if (!profile) return -1;
    } else if (strncmp(argv[i], "out=", 4) == 0 && strlen(argv[i] + 4) < sizeof(out_path)) {
      strcpy(out_path, argv[i] + 4);
    } else {
      fprintf(stderr, "qemu-insn-count: unknown argument '%s'\n", argv[i]);
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, translate);
  qemu_plugin_register_atexit_cb(id, report, NULL);
  return 0;
}
