// The host side: a recording sink, and the loader that drives a task
// component through its exports and its operation table.
#include "hostsim/RGClientDll/RGCHost.h"

#include <string.h>

#include "platform/Win32.h"

namespace {

// Puts the bytes together least significant first, whatever the machine's own order: 01 02 00 00
// gives 0x0201, or 513. A null buffer or one under four bytes gives 0, so a code of 0 in a Command
// event can also mean that the command was too short to hold a word.
unsigned long LeadingWord(const uint8_t* buffer, unsigned long size) {
  if (buffer == nullptr || size < 4) return 0;
  return static_cast<unsigned long>(buffer[0]) | (static_cast<unsigned long>(buffer[1]) << 8) |
         (static_cast<unsigned long>(buffer[2]) << 16) |
         (static_cast<unsigned long>(buffer[3]) << 24);
}

// The event needs its own copy because the buffer belongs to the sender. Null and size 0 both give
// an empty vector, so no arithmetic is done on a null pointer.
std::vector<uint8_t> Copy(const uint8_t* buffer, unsigned long size) {
  if (buffer == nullptr || size == 0) return std::vector<uint8_t>();
  return std::vector<uint8_t>(buffer, buffer + size);
}

// RGCHostEvent gives its plain members no initial values, so they are set here; otherwise a Status
// event would carry an indeterminate replied flag.
RGCHostEvent MakeEvent(RGCHostEvent::Kind kind) {
  RGCHostEvent event;
  event.kind = kind;
  event.code = 0;
  event.replySizeAtCall = 0;
  event.replied = false;
  return event;
}

// An operation of the instance's table by index, called as the task manager
// calls it: the table is the first word of the object, each slot a member
// function taking the object and two arguments.
typedef int(QV_MEMBER_CALL* OperationFn)(void* instance, RGCArg first, RGCArg second);
// Slot 0 has its own signature: a single flags argument and no result. In the base class, bit 0 of
// the flags asks for the memory to be released after destruction.
typedef void(QV_MEMBER_CALL* DeletingDestructorFn)(void* instance, unsigned flags);

// Does no checking: the instance must be non-null and the slot inside the table. CallSlot tests
// both before coming here.
void* TableSlot(RGCTaskInstance* instance, unsigned slot) {
  void** table = *reinterpret_cast<void***>(instance);
  return table[slot];
}

}  // namespace

// A command already waiting for its answer keeps the responder it copied on arrival; the new one
// serves later commands. An empty function brings back "no reply".
void RGCRecordingSink::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_responder = std::move(responder);
}

// Returns a copy, so the caller can walk it while other threads go on recording. A Command event
// with replied false may still be waiting for its responder.
std::vector<RGCHostEvent> RGCRecordingSink::Events() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_events;
}

std::vector<unsigned long> RGCRecordingSink::States() const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<unsigned long> states;
  for (const RGCHostEvent& event : m_events) {
    if (event.kind == RGCHostEvent::Status) states.push_back(event.code);
  }
  return states;
}

// The responder stays installed. The count changes under the same lock as the list, which lets a
// command in progress see that its saved index refers to the old list.
void RGCRecordingSink::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_events.clear();
  ++m_clears;
}

void RGCRecordingSink::OnStatus(RGCTaskInstance*, unsigned long state) {
  RGCHostEvent event = MakeEvent(RGCHostEvent::Status);
  event.code = state;
  std::lock_guard<std::mutex> guard(m_lock);
  m_events.push_back(std::move(event));
}

void RGCRecordingSink::OnImpersonate(RGCTaskInstance*) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_events.push_back(MakeEvent(RGCHostEvent::Impersonate));
}

// A command takes its place in the order when it arrives; the responder runs
// outside the lock (it may take as long as a user), and the reply is filled
// in when it is given.
bool RGCRecordingSink::OnCustomCommand(RGCTaskInstance*, const uint8_t* buffer, unsigned long size,
                                       unsigned long replySizeAtCall,
                                       std::vector<uint8_t>& reply) {
  RGCHostEvent event = MakeEvent(RGCHostEvent::Command);
  event.code = LeadingWord(buffer, size);
  event.replySizeAtCall = replySizeAtCall;
  event.bytes = Copy(buffer, size);
  Responder responder;
  size_t slot = 0;
  unsigned long clears = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    responder = m_responder;
    // The index of the event about to be appended: with three events held, it is 3. An index stays
    // usable while other threads append, whereas a pointer could dangle when the vector grows.
    slot = m_events.size();
    clears = m_clears;
    m_events.push_back(event);
  }
  bool replied = false;
  reply.clear();
  if (responder) replied = responder(buffer, size, reply);
  // Drops whatever a responder wrote before it declined, so the caller and the record both see an
  // empty reply.
  if (!replied) reply.clear();
  std::lock_guard<std::mutex> guard(m_lock);
  // The index test alone is not enough. Say a command waits at slot 0, Clear runs, and a status
  // then lands in slot 0: 0 < 1 holds, but the clear count has gone from 0 to 1, so the reply is
  // not written into the wrong event. The caller still gets its reply.
  if (clears == m_clears && slot < m_events.size()) {
    m_events[slot].reply = reply;
    m_events[slot].replied = replied;
  }
  return replied;
}

void RGCRecordingSink::OnStatistics(RGCTaskInstance*, const uint8_t* buffer, unsigned long size) {
  RGCHostEvent event = MakeEvent(RGCHostEvent::Statistics);
  event.bytes = Copy(buffer, size);
  std::lock_guard<std::mutex> guard(m_lock);
  m_events.push_back(std::move(event));
}

RGCTaskHost::RGCTaskHost() : m_module(nullptr), m_init(nullptr), m_term(nullptr) {}

RGCTaskHost::~RGCTaskHost() { Unload(); }

bool RGCTaskHost::Load(const char* path) {
  // The old library goes first, so a failed load leaves the host empty and not still attached to
  // the previous component.
  Unload();
  m_error.clear();
  if (path == nullptr) {
    m_error = "no library path given";
    return false;
  }
  HMODULE module = LoadLibraryA(path);
  if (module == nullptr) {
    m_error = std::string("cannot load \"") + path + "\" (error " +
              std::to_string(static_cast<unsigned long>(GetLastError())) + ")";
    return false;
  }
  FARPROC init = GetProcAddress(module, "RGClientInitInprocDll");
  FARPROC term = GetProcAddress(module, "RGClientTermInprocDll");
  // If both exports are missing, the message names only the init one. The members are set after
  // this check, so a loaded module always comes with both function pointers.
  if (init == nullptr || term == nullptr) {
    m_error = std::string("\"") + path + "\" does not export " +
              (init == nullptr ? "RGClientInitInprocDll" : "RGClientTermInprocDll");
    FreeLibrary(module);
    return false;
  }
  m_module = module;
  m_init = reinterpret_cast<RGClientInitInprocDllFn>(reinterpret_cast<void*>(init));
  m_term = reinterpret_cast<RGClientTermInprocDllFn>(reinterpret_cast<void*>(term));
  return true;
}

// Does nothing harmful when no library is loaded. End the instances first: their tables and code
// lie in the module, which may be unmapped here. With the pointers cleared, Init returns null and
// Term does nothing until the next Load.
void RGCTaskHost::Unload() {
  if (m_module != nullptr) FreeLibrary(static_cast<HMODULE>(m_module));
  m_module = nullptr;
  m_init = nullptr;
  m_term = nullptr;
}

bool RGCTaskHost::Loaded() const { return m_module != nullptr; }

RGCTaskInstance* RGCTaskHost::Init(const char* serverName) {
  if (m_init == nullptr) return nullptr;
  return m_init(serverName);
}

void RGCTaskHost::Term(RGCTaskInstance* instance) {
  if (m_term != nullptr) m_term(instance);
}

// Slot 0 is refused because it takes flags, not two arguments. A refused call returns 0, which the
// caller cannot tell from an operation that itself answered 0.
int RGCTaskHost::CallSlot(RGCTaskInstance* instance, unsigned slot, RGCArg first, RGCArg second) {
  if (instance == nullptr || slot == RGC_SLOT_DELETING_DESTRUCTOR || slot >= RGC_OPERATION_SLOTS)
    return 0;
  OperationFn operation = reinterpret_cast<OperationFn>(TableSlot(instance, slot));
  return operation(instance, first, second);
}

// Once the flags have asked for the memory to be freed, the instance pointer must not be used
// again.
void RGCTaskHost::CallDeletingDestructor(RGCTaskInstance* instance, unsigned flags) {
  if (instance == nullptr) return;
  DeletingDestructorFn destroy =
      reinterpret_cast<DeletingDestructorFn>(TableSlot(instance, RGC_SLOT_DELETING_DESTRUCTOR));
  destroy(instance, flags);
}

// The settings travel as the second argument, with 0 as the first; ReloadSettings passes them the
// same way.
int RGCTaskHost::Start(RGCTaskInstance* instance, const void* settings) {
  return CallSlot(instance, RGC_SLOT_START, 0, reinterpret_cast<RGCArg>(settings));
}
int RGCTaskHost::Stop(RGCTaskInstance* instance) { return CallSlot(instance, RGC_SLOT_STOP, 0, 0); }
int RGCTaskHost::Pause(RGCTaskInstance* instance) { return CallSlot(instance, RGC_SLOT_PAUSE, 0, 0); }
int RGCTaskHost::Resume(RGCTaskInstance* instance) {
  return CallSlot(instance, RGC_SLOT_RESUME, 0, 0);
}
int RGCTaskHost::ReloadSettings(RGCTaskInstance* instance, const void* settings) {
  return CallSlot(instance, RGC_SLOT_RELOAD_SETTINGS, 0, reinterpret_cast<RGCArg>(settings));
}
