// The logical threads of one block, on the host thread that runs the block.
//
// A block starts as a plain loop: thread 0, 1, 2, ... each runs the kernel to its end on the
// host thread's own stack, so a kernel that never waits costs one call per logical thread.
// The first barrier or warp function turns the block into fibers: the thread that called it
// keeps the host stack, the threads before it have exited, and every later thread gets a
// stack of its own when it is first scheduled. From then on a thread that waits (at a
// barrier, or for the other lanes of a warp function) switches to the next thread that can
// run; a barrier costs one switch per thread. When no thread can run and some still wait,
// the block can never finish: that is reported as a kernel fault (one "cpurt:" line naming
// the kernel, the block and what kept it) and the process dies, as a fault on device memory
// does. Threads that waited are never unwound, so nothing can be recovered.
//
// threadIdx is the host thread's own variable; the scheduler rewrites it at every switch.
// Switches are announced to AddressSanitizer and ThreadSanitizer through their fiber
// interfaces. On x86-64 a switch saves the callee-saved registers and the floating-point
// control words by hand; elsewhere it goes through swapcontext.
#include "state.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// The hand-written switch on x86-64; swapcontext elsewhere, or where CPURT_FIBER_UCONTEXT is
// defined (to test that path).
#if defined(__x86_64__) && !defined(CPURT_FIBER_UCONTEXT)
#define CPURT_SWITCH_ASM 1
#else
#include <ucontext.h>
#endif

#include "sanitizers.hpp"

#if CPURT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if CPURT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if defined(CPURT_SWITCH_ASM)
// cpurt_switch_context(save, to): saves the caller's registers on its stack, stores that
// stack pointer in *save and resumes the context whose stack pointer is TO.
// cpurt_fiber_start: the first return of a new fiber lands here; calls r13(r12).
asm(R"(
  .text
  .p2align 4
  .globl cpurt_switch_context
  .hidden cpurt_switch_context
  .type cpurt_switch_context, @function
cpurt_switch_context:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size cpurt_switch_context, .-cpurt_switch_context

  .p2align 4
  .globl cpurt_fiber_start
  .hidden cpurt_fiber_start
  .type cpurt_fiber_start, @function
cpurt_fiber_start:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size cpurt_fiber_start, .-cpurt_fiber_start
)");
extern "C" void cpurt_switch_context(void** save, void* to);
extern "C" void cpurt_fiber_start();
#endif

namespace cpurt::detail {

namespace {
thread_local const void* tl_kernel_address = nullptr;
thread_local void* tl_dynamic_shared = nullptr;
}  // namespace

void* dynamic_shared() { return tl_dynamic_shared; }

void set_block_launch(const void* kernel, void* dynamic_shared) {
  tl_kernel_address = kernel;
  tl_dynamic_shared = dynamic_shared;
}

namespace {

#if CPURT_ASAN || CPURT_TSAN
constexpr std::size_t kStackBytes = 512 * 1024;
#else
constexpr std::size_t kStackBytes = 256 * 1024;
#endif

// A fiber stack with an inaccessible page below it; kept for reuse by its host thread.
struct stack_mem {
  unsigned char* map = nullptr;  // the guard page
  std::size_t map_bytes = 0;
  unsigned char* bottom() const { return map + page(); }
  std::size_t size() const { return map_bytes - page(); }
  static std::size_t page() {
    static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return p;
  }
};

stack_mem* new_stack() {
  const std::size_t bytes = kStackBytes + stack_mem::page();
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) {
    std::fprintf(stderr, "cpurt: no memory for the stack of a logical thread (%zu bytes)\n",
                 bytes);
    std::abort();
  }
  mprotect(m, stack_mem::page(), PROT_NONE);
  auto* s = new stack_mem;
  s->map = static_cast<unsigned char*>(m);
  s->map_bytes = bytes;
  return s;
}

// The host thread's spare stacks, unmapped when the host thread ends.
struct stack_cache {
  std::vector<stack_mem*> spare;
  ~stack_cache() {
    for (stack_mem* s : spare) {
      munmap(s->map, s->map_bytes);
      delete s;
    }
  }
  stack_mem* take() {
    if (spare.empty()) return new_stack();
    stack_mem* s = spare.back();
    spare.pop_back();
    return s;
  }
  void give(stack_mem* s) { spare.push_back(s); }
};

thread_local stack_cache tl_stacks;

// The first words of cpurt's kernel fault lines.
constexpr const char* kBarrier = "barrier not reached by every thread";
constexpr const char* kWarp = "warp function not reached by every lane of its mask";
constexpr const char* kMisused = "warp function called against its rules";

#if !defined(CPURT_SWITCH_ASM)
void trampoline_entry();
#endif

enum class run_state : unsigned char { not_started, runnable, running, at_barrier, at_warp, exited };

// A saved execution context: the host stack of the block, or a fiber's.
struct context {
#if defined(CPURT_SWITCH_ASM)
  void* sp = nullptr;
#else
  ucontext_t uc;
#endif
  stack_mem* stack = nullptr;  // null for the host stack
  const void* stack_bottom = nullptr;  // for AddressSanitizer
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
  void* tsan_fiber = nullptr;
};

struct thread_rec {
  uint3 idx{0, 0, 0};
  run_state state = run_state::not_started;
  context* ctx = nullptr;
  // What the thread waits in.
  call_site site{nullptr, 0};
  warp_op op = warp_op::sync;
  unsigned mask = 0;
  std::uint64_t value = 0;
  std::uint64_t result = 0;
  int arg = 0;
  int width = 32;
};

// The lanes of one warp: those waiting in a warp function, those exited (or that do not
// exist), and the call of the waiting ones while they all make the same one (uniform).
struct warp_rec {
  unsigned waiting = 0;
  unsigned gone = 0;
  unsigned mask = 0;
  warp_op op = warp_op::sync;
  bool uniform = true;
};

// Thrown into the thread that holds the host stack when another thread of its block threw:
// unwinds it so that the block can end and the first exception go on.
struct block_abandoned {};

const char* op_name(warp_op op) {
  switch (op) {
    case warp_op::sync: return "__syncwarp";
    case warp_op::shfl: return "__shfl_sync";
    case warp_op::shfl_up: return "__shfl_up_sync";
    case warp_op::shfl_down: return "__shfl_down_sync";
    case warp_op::shfl_xor: return "__shfl_xor_sync";
    case warp_op::ballot: return "__ballot_sync";
    case warp_op::any: return "__any_sync";
    case warp_op::all: return "__all_sync";
  }
  return "a warp function";
}

// The symbol of the executable's (or a library's) function at ADDR from its symbol table,
// when the dynamic symbols do not name it.
std::string symbol_from_file(const char* path, std::uintptr_t offset) {
  std::string found;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  Elf64_Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) &&
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
      eh.e_shentsize == sizeof(Elf64_Shdr)) {
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    const auto sh_bytes = static_cast<ssize_t>(sh.size() * sizeof(Elf64_Shdr));
    if (pread(fd, sh.data(), static_cast<std::size_t>(sh_bytes), static_cast<off_t>(eh.e_shoff)) == sh_bytes) {
      for (const Elf64_Shdr& s : sh) {
        if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym)) continue;
        std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
        const auto bytes = static_cast<ssize_t>(syms.size() * sizeof(Elf64_Sym));
        if (pread(fd, syms.data(), static_cast<std::size_t>(bytes), static_cast<off_t>(s.sh_offset)) != bytes) break;
        const Elf64_Shdr& strs = sh[s.sh_link];
        for (const Elf64_Sym& sym : syms) {
          if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC) continue;
          if (offset < sym.st_value || offset >= sym.st_value + (sym.st_size ? sym.st_size : 1)) continue;
          char name[512] = {};
          if (sym.st_name < strs.sh_size &&
              pread(fd, name, sizeof name - 1, static_cast<off_t>(strs.sh_offset + sym.st_name)) > 0) {
            found = name;
          }
          break;
        }
        break;
      }
    }
  }
  close(fd);
  return found;
}

// The kernel's name, demangled: from the dynamic symbols, else the file's symbol table,
// else its address.
std::string kernel_name(const void* kernel) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", kernel);
  if (kernel == nullptr) return address;
  std::string mangled;
  Dl_info info{};
  if (dladdr(kernel, &info) != 0) {
    if (info.dli_sname != nullptr && info.dli_saddr == kernel) {
      mangled = info.dli_sname;
    } else if (info.dli_fname != nullptr) {
      const char* file = info.dli_fname[0] != '\0' ? info.dli_fname : "/proc/self/exe";
      mangled = symbol_from_file(file, reinterpret_cast<std::uintptr_t>(kernel) -
                                           reinterpret_cast<std::uintptr_t>(info.dli_fbase));
      if (mangled.empty() && std::strcmp(file, "/proc/self/exe") != 0) {
        mangled = symbol_from_file("/proc/self/exe", reinterpret_cast<std::uintptr_t>(kernel) -
                                                         reinterpret_cast<std::uintptr_t>(info.dli_fbase));
      }
    }
  }
  if (mangled.empty()) return address;
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && plain != nullptr ? plain : mangled;
  std::free(plain);
  return name;
}

class block_run {
 public:
  block_run(dim3 shape, thread_body body, void* context)
      : shape_(shape), n_(shape.x * shape.y * shape.z), body_(body), context_(context) {}

  void run();

  int barrier(call_site where, int predicate);
  std::uint64_t warp(call_site where, warp_op op, unsigned mask, std::uint64_t value, int arg,
                     int width);
  unsigned active_lanes() const;

  static void fiber_main(void* self);

 private:
  uint3 index_of(unsigned linear) const {
    return uint3{linear % shape_.x, (linear / shape_.x) % shape_.y, linear / (shape_.x * shape_.y)};
  }
  bool in_fibers() const { return !threads_.empty(); }
  void become_fibers();
  void join();
  void wait(run_state why);
  void switch_to(context* to, bool leaving_for_good);
  void after_switch();
  void schedule(bool exiting);
  void thread_exited(unsigned t);
  bool try_complete_warp(unsigned lane_thread);
  void release_fibers();
  [[noreturn]] void stuck();
  [[noreturn]] void fault(const char* headline, const std::string& what);
  std::string describe(unsigned t) const;
  unsigned lanes_in_warp(unsigned warp) const {
    const unsigned first = warp * 32;
    return n_ - first < 32 ? n_ - first : 32;
  }

  dim3 shape_;
  unsigned n_;
  thread_body body_;
  void* context_;

  unsigned current_ = 0;  // the running thread
  std::vector<thread_rec> threads_;  // filled when the block becomes fibers
  std::vector<warp_rec> warps_;
  std::vector<unsigned> runnable_;   // FIFO of threads that may resume
  std::size_t runnable_head_ = 0;
  unsigned next_unstarted_ = 0;
  unsigned exited_ = 0;

  context host_;  // the host stack: one thread's, then the joiner's
  context* running_ctx_ = nullptr;
  context* previous_ctx_ = nullptr;
  context* to_recycle_ = nullptr;  // an exited fiber whose stack goes back to the cache
  std::vector<std::unique_ptr<context>> contexts_;

  // The barrier the block is gathering at.
  unsigned at_barrier_ = 0;
  call_site barrier_site_{nullptr, 0};
  int barrier_count_ = 0;
  int barrier_result_ = 0;

  std::exception_ptr failure_;
  bool abandoning_ = false;
};

thread_local block_run* tl_block = nullptr;

bool same_site(call_site a, call_site b) {
  return a.line == b.line && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

void block_run::run() {
  unsigned t = 0;
  for (unsigned z = 0; z < shape_.z; ++z) {
    for (unsigned y = 0; y < shape_.y; ++y) {
      for (unsigned x = 0; x < shape_.x; ++x, ++t) {
        current_ = t;
        threadIdx = uint3{x, y, z};
        try {
          body_(context_);
        } catch (const block_abandoned&) {
          // the exception that ended the block is in failure_
        } catch (...) {
          if (!in_fibers()) throw;
          if (!failure_) failure_ = std::current_exception();
        }
        if (in_fibers()) {
          join();
          return;
        }
      }
    }
  }
}

// The thread on the host stack is done (or the block failed): wait for the others, then
// give the fibers' stacks back.
void block_run::join() {
  if (!failure_) {
    thread_exited(current_);
    if (exited_ < n_) schedule(false);
  }
  release_fibers();
  if (failure_) std::rethrow_exception(failure_);
}

void block_run::become_fibers() {
  threads_.resize(n_);
  for (unsigned t = 0; t < n_; ++t) {
    threads_[t].idx = index_of(t);
    if (t < current_) threads_[t].state = run_state::exited;
  }
  exited_ = current_;
  warps_.resize((n_ + 31) / 32);
  for (unsigned t = 0; t < current_; ++t) warps_[t / 32].gone |= 1u << (t % 32);
  const unsigned last = lanes_in_warp(static_cast<unsigned>(warps_.size()) - 1);
  if (last < 32) warps_.back().gone |= ~((1u << last) - 1);
  threads_[current_].state = run_state::running;
  threads_[current_].ctx = &host_;
  next_unstarted_ = current_ + 1;
  runnable_.reserve(n_);
  running_ctx_ = &host_;
#if CPURT_TSAN
  host_.tsan_fiber = __tsan_get_current_fiber();
#endif
}

void block_run::switch_to(context* to, bool leaving_for_good) {
  context* from = running_ctx_;
  previous_ctx_ = from;
  running_ctx_ = to;
#if CPURT_ASAN
  __sanitizer_start_switch_fiber(leaving_for_good ? nullptr : &from->fake_stack, to->stack_bottom,
                                 to->stack_size);
#else
  (void)leaving_for_good;
#endif
#if CPURT_TSAN
  __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
#if defined(CPURT_SWITCH_ASM)
  cpurt_switch_context(&from->sp, to->sp);
#else
  swapcontext(&from->uc, &to->uc);
#endif
  after_switch();
}

// In the context that has just been resumed (or started).
void block_run::after_switch() {
#if CPURT_ASAN
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(running_ctx_->fake_stack, &bottom, &size);
  if (previous_ctx_ != nullptr && previous_ctx_->stack == nullptr) {
    previous_ctx_->stack_bottom = bottom;
    previous_ctx_->stack_size = size;
  }
#endif
  if (to_recycle_ != nullptr) {
    tl_stacks.give(to_recycle_->stack);
    to_recycle_->stack = nullptr;
    to_recycle_ = nullptr;
  }
  threadIdx = threads_[current_].idx;
}

void block_run::fiber_main(void* self) {
  auto* b = static_cast<block_run*>(self);
  b->after_switch();
  const unsigned me = b->current_;
  try {
    b->body_(b->context_);
  } catch (const block_abandoned&) {
  } catch (...) {
    if (!b->failure_) b->failure_ = std::current_exception();
  }
  if (b->failure_) {
    b->abandoning_ = true;
    b->threads_[me].state = run_state::exited;
    b->to_recycle_ = nullptr;
    b->switch_to(&b->host_, true);
  } else {
    b->thread_exited(me);
    b->schedule(true);
  }
  std::abort();  // an exited fiber is never resumed
}

// Leaves the running thread (which is waiting, or has exited when EXITING) for the next
// thread that can run: a resumable one first, then one not started yet, then the joiner.
void block_run::schedule(bool exiting) {
  context* self = running_ctx_;
  if (exiting && self->stack != nullptr) to_recycle_ = self;
  unsigned next;
  if (runnable_head_ < runnable_.size()) {
    next = runnable_[runnable_head_++];
    if (runnable_head_ == runnable_.size()) {
      runnable_.clear();
      runnable_head_ = 0;
    }
  } else if (next_unstarted_ < n_) {
    next = next_unstarted_++;
    auto owned = std::make_unique<context>();
    context* c = owned.get();
    contexts_.push_back(std::move(owned));
    c->stack = tl_stacks.take();
    c->stack_bottom = c->stack->bottom();
    c->stack_size = c->stack->size();
#if CPURT_TSAN
    c->tsan_fiber = __tsan_create_fiber(0);
#endif
#if defined(CPURT_SWITCH_ASM)
    auto* top = reinterpret_cast<std::uint64_t*>(c->stack->bottom() + c->stack->size());
    std::uint32_t fpenv[2];
    asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(fpenv[0]), "=m"(fpenv[1]));
    top[-1] = reinterpret_cast<std::uint64_t>(&cpurt_fiber_start);  // return address
    top[-2] = 0;                                                    // rbp: ends backtraces
    top[-3] = 0;                                                    // rbx
    top[-4] = reinterpret_cast<std::uint64_t>(this);                // r12: the argument
    top[-5] = reinterpret_cast<std::uint64_t>(&fiber_main);         // r13: the entry
    top[-6] = 0;                                                    // r14
    top[-7] = 0;                                                    // r15
    std::memcpy(&top[-8], fpenv, sizeof fpenv);
    c->sp = &top[-8];
#else
    getcontext(&c->uc);
    c->uc.uc_stack.ss_sp = c->stack->bottom();
    c->uc.uc_stack.ss_size = c->stack->size();
    c->uc.uc_link = nullptr;
    makecontext(&c->uc, reinterpret_cast<void (*)()>(&trampoline_entry), 0);
#endif
    threads_[next].ctx = c;
  } else if (exited_ == n_) {
    switch_to(&host_, exiting);
    return;
  } else {
    stuck();
  }
  threads_[next].state = run_state::running;
  if (threads_[next].ctx == self && !exiting) {  // resumed itself: nothing to switch
    current_ = next;
    return;
  }
  current_ = next;
  switch_to(threads_[next].ctx, exiting);
}

void block_run::wait(run_state why) {
  thread_rec& me = threads_[current_];
  me.state = why;
  const unsigned mine = current_;
  schedule(false);
  current_ = mine;
  if (abandoning_) throw block_abandoned{};
}

int block_run::barrier(call_site where, int predicate) {
  if (!in_fibers()) become_fibers();
  thread_rec& me = threads_[current_];
  if (at_barrier_ == 0) {
    barrier_site_ = where;
    barrier_count_ = 0;
  } else if (!same_site(barrier_site_, where)) {
    fault(kBarrier, "thread " + describe(current_) + " waits at the barrier at " + where.file + ":" +
          std::to_string(where.line) + ", the others at " + barrier_site_.file + ":" +
          std::to_string(barrier_site_.line));
  }
  barrier_count_ += predicate;
  me.site = where;
  if (++at_barrier_ == n_) {
    // The last to arrive releases the others, in thread order.
    barrier_result_ = barrier_count_;
    at_barrier_ = 0;
    for (unsigned t = 0; t < n_; ++t) {
      if (t != current_ && threads_[t].state == run_state::at_barrier) {
        threads_[t].state = run_state::runnable;
        runnable_.push_back(t);
      }
    }
    return barrier_result_;
  }
  wait(run_state::at_barrier);
  return barrier_result_;
}

std::uint64_t block_run::warp(call_site where, warp_op op, unsigned mask, std::uint64_t value,
                              int arg, int width) {
  if (!in_fibers()) become_fibers();
  const unsigned lane = current_ % 32;
  if ((mask & (1u << lane)) == 0) {
    fault(kMisused, "thread " + describe(current_) + " calls " + op_name(op) + " at " + where.file + ":" +
          std::to_string(where.line) + " with a mask that does not name its own lane");
  }
  if (op != warp_op::sync && op != warp_op::ballot && op != warp_op::any && op != warp_op::all &&
      (width <= 0 || width > 32 || (width & (width - 1)) != 0)) {
    fault(kMisused, "thread " + describe(current_) + " calls " + op_name(op) + " at " + where.file + ":" +
          std::to_string(where.line) + " with width " + std::to_string(width) +
          " (a power of two up to 32)");
  }
  thread_rec& me = threads_[current_];
  me.site = where;
  me.op = op;
  me.mask = mask;
  me.value = value;
  me.arg = arg;
  me.width = width;
  warp_rec& w = warps_[current_ / 32];
  if (w.waiting == 0) {
    w.op = op;
    w.mask = mask;
    w.uniform = true;
  } else if (w.uniform && (w.op != op || w.mask != mask)) {
    w.uniform = false;
  }
  // Lanes already waiting that name this lane, or that this lane names, must be in the same
  // call (they are while every waiting lane makes this very call).
  const unsigned first = current_ - lane;
  for (unsigned l = 0; !w.uniform && l < lanes_in_warp(first / 32); ++l) {
    const thread_rec& o = threads_[first + l];
    if (o.state != run_state::at_warp) continue;
    const bool related = (o.mask & (1u << lane)) != 0 || (mask & (1u << l)) != 0;
    if (related && (o.op != op || o.mask != mask)) {
      char masks[64];
      std::snprintf(masks, sizeof masks, "mask 0x%08x", mask);
      char others[64];
      std::snprintf(others, sizeof others, "mask 0x%08x", o.mask);
      fault(kMisused, "thread " + describe(current_) + " calls " + op_name(op) + " (" + masks + ") at " +
            where.file + ":" + std::to_string(where.line) + " while lane " + std::to_string(l) +
            " of its warp waits in " + op_name(o.op) + " (" + others + ") at " + o.site.file +
            ":" + std::to_string(o.site.line));
    }
  }
  me.state = run_state::at_warp;
  w.waiting |= 1u << lane;
  if (!try_complete_warp(current_)) wait(run_state::at_warp);
  return threads_[current_].result;
}

// Completes the warp call the lane of thread T waits in, if every lane its mask names has
// arrived or exited. The results of every taking part are computed at once.
bool block_run::try_complete_warp(unsigned t) {
  const unsigned lane = t % 32;
  const unsigned first = t - lane;
  const unsigned width_of_warp = lanes_in_warp(first / 32);
  const thread_rec& me = threads_[t];
  const unsigned mask = me.mask;
  warp_rec& wr = warps_[t / 32];
  unsigned taking_part = 0;
  if (wr.uniform) {
    if (((wr.waiting | wr.gone) & mask) != mask) return false;
    taking_part = wr.waiting & mask;
  } else {
    for (unsigned l = 0; l < 32; ++l) {
      if ((mask & (1u << l)) == 0) continue;
      if (l >= width_of_warp) continue;  // no such thread: counts as exited
      const thread_rec& o = threads_[first + l];
      if (o.state == run_state::exited) continue;
      if (o.state != run_state::at_warp || o.op != me.op || o.mask != mask) return false;
      taking_part |= 1u << l;
    }
  }
  wr.waiting &= ~taking_part;
  if (wr.waiting == 0) wr.uniform = true;
  const warp_op op = me.op;
  std::uint64_t ballot = 0;
  for (unsigned l = 0; l < 32; ++l) {
    if ((taking_part & (1u << l)) != 0 && threads_[first + l].value != 0) ballot |= 1u << l;
  }
  // A lane that does not take part gives an undefined value on a GPU: all bits set here.
  constexpr std::uint64_t kUndefined = ~std::uint64_t{0};
  for (unsigned l = 0; l < 32; ++l) {
    if ((taking_part & (1u << l)) == 0) continue;
    thread_rec& o = threads_[first + l];
    const int w = o.width;
    const unsigned seg = l & ~static_cast<unsigned>(w - 1);  // first lane of its segment
    int src = -1;
    switch (op) {
      case warp_op::sync: o.result = 0; break;
      case warp_op::ballot: o.result = ballot; break;
      case warp_op::any: o.result = ballot != 0 ? 1 : 0; break;
      case warp_op::all: o.result = ballot == taking_part ? 1 : 0; break;
      case warp_op::shfl:
        src = static_cast<int>(seg) + (o.arg & (w - 1));
        break;
      case warp_op::shfl_up: {
        const int s = static_cast<int>(l) - o.arg;
        src = s >= static_cast<int>(seg) ? s : static_cast<int>(l);
        break;
      }
      case warp_op::shfl_down: {
        const int s = static_cast<int>(l) + o.arg;
        src = s < static_cast<int>(seg) + w ? s : static_cast<int>(l);
        break;
      }
      case warp_op::shfl_xor: {
        // Earlier segments may be read; a lane of a later one gives the caller's own value.
        const unsigned s = l ^ static_cast<unsigned>(o.arg);
        src = s >= seg + static_cast<unsigned>(w) ? static_cast<int>(l) : static_cast<int>(s);
        break;
      }
    }
    if (src >= 0) {
      o.result = src < 32 && (taking_part & (1u << src)) != 0 ? threads_[first + src].value
                                                               : kUndefined;
    }
  }
  for (unsigned l = 0; l < 32; ++l) {
    if ((taking_part & (1u << l)) == 0 || first + l == current_) continue;
    threads_[first + l].state = run_state::runnable;
    runnable_.push_back(first + l);
  }
  threads_[t].state = t == current_ ? run_state::running : threads_[t].state;
  return true;
}

void block_run::thread_exited(unsigned t) {
  threads_[t].state = run_state::exited;
  ++exited_;
  warp_rec& w = warps_[t / 32];
  w.gone |= 1u << (t % 32);
  if (w.waiting == 0) return;
  // Lanes of its warp may have waited only for this one.
  const unsigned first = t - t % 32;
  if (w.uniform) {
    try_complete_warp(first + static_cast<unsigned>(__builtin_ctz(w.waiting)));
    return;
  }
  for (unsigned l = 0; l < lanes_in_warp(first / 32); ++l) {
    const thread_rec& o = threads_[first + l];
    if (o.state == run_state::at_warp && (o.mask & (1u << (t % 32))) != 0) {
      try_complete_warp(first + l);
    }
  }
}

unsigned block_run::active_lanes() const {
  const unsigned first = current_ - current_ % 32;
  const unsigned lanes = lanes_in_warp(first / 32);
  unsigned m = 0;
  for (unsigned l = 0; l < lanes; ++l) {
    const bool gone = in_fibers() ? threads_[first + l].state == run_state::exited : first + l < current_;
    if (!gone) m |= 1u << l;
  }
  return m;
}

void block_run::release_fibers() {
  for (auto& c : contexts_) {
#if CPURT_ASAN
    // The frames of a thread left waiting keep their redzones: clear them for the next user.
    if (c->stack != nullptr && failure_) ASAN_UNPOISON_MEMORY_REGION(c->stack->bottom(), c->stack->size());
#endif
    if (c->stack != nullptr) tl_stacks.give(c->stack);
#if CPURT_TSAN
    if (c->tsan_fiber != nullptr) __tsan_destroy_fiber(c->tsan_fiber);
#endif
  }
  contexts_.clear();
  to_recycle_ = nullptr;
}

std::string block_run::describe(unsigned t) const {
  const uint3 i = index_of(t);
  return "(" + std::to_string(i.x) + ", " + std::to_string(i.y) + ", " + std::to_string(i.z) + ")";
}

void block_run::fault(const char* headline, const std::string& what) {
  std::fprintf(stderr, "cpurt: %s in block (%u, %u, %u) of kernel %s: %s\n", headline, blockIdx.x,
               blockIdx.y, blockIdx.z, kernel_name(tl_kernel_address).c_str(), what.c_str());
  std::fflush(stderr);
  std::abort();
}

// No thread can run and some wait: say what keeps the first waiting one.
void block_run::stuck() {
  if (at_barrier_ > 0) {
    for (unsigned t = 0; t < n_; ++t) {
      const thread_rec& o = threads_[t];
      if (o.state == run_state::at_barrier) continue;
      const std::string at = std::string(barrier_site_.file) + ":" + std::to_string(barrier_site_.line);
      if (o.state == run_state::exited) {
        fault(kBarrier, "thread " + describe(t) + " exited while " + std::to_string(at_barrier_) +
              " wait at " + at);
      }
      fault(kBarrier, "thread " + describe(t) + " waits in " + op_name(o.op) + " at " + o.site.file + ":" +
            std::to_string(o.site.line) + " while " + std::to_string(at_barrier_) + " wait at " + at);
    }
  }
  for (unsigned t = 0; t < n_; ++t) {
    const thread_rec& o = threads_[t];
    if (o.state != run_state::at_warp) continue;
    const unsigned first = t - t % 32;
    for (unsigned l = 0; l < 32; ++l) {
      if ((o.mask & (1u << l)) == 0 || l >= lanes_in_warp(first / 32)) continue;
      const thread_rec& p = threads_[first + l];
      if (p.state == run_state::at_warp && p.op == o.op && p.mask == o.mask) continue;
      if (p.state == run_state::exited) continue;
      char mask[16];
      std::snprintf(mask, sizeof mask, "0x%08x", o.mask);
      const std::string where = p.state == run_state::at_barrier
                                    ? std::string("the barrier at ") + p.site.file + ":" + std::to_string(p.site.line)
                                    : std::string(op_name(p.op)) + " at " + p.site.file + ":" + std::to_string(p.site.line);
      fault(kWarp, "thread " + describe(t) + " waits in " + op_name(o.op) + " (mask " + mask + ") at " +
            o.site.file + ":" + std::to_string(o.site.line) + " for lane " + std::to_string(l) +
            ", which waits at " + where);
    }
  }
  fault(kWarp, "no thread can go on");
}

#if !defined(CPURT_SWITCH_ASM)
void trampoline_entry() { block_run::fiber_main(tl_block); }
#endif

}  // namespace

void run_threads(dim3 block, thread_body body, void* context) {
  block_run run(block, body, context);
  block_run* outer = tl_block;
  tl_block = &run;
  try {
    run.run();
  } catch (...) {
    tl_block = outer;
    throw;
  }
  tl_block = outer;
}

int block_barrier(call_site where, int predicate) {
  if (tl_block == nullptr) return predicate;  // host code: one thread
  return tl_block->barrier(where, predicate);
}

std::uint64_t warp_call(call_site where, warp_op op, unsigned mask, std::uint64_t value, int arg,
                        int width) {
  if (tl_block == nullptr) return value;
  return tl_block->warp(where, op, mask, value, arg, width);
}

unsigned active_lanes() { return tl_block == nullptr ? 1u : tl_block->active_lanes(); }

}  // namespace cpurt::detail
