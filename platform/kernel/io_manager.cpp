/*
 * Plays the application's side of file I/O: paths are opened into handles, and requests on a
 * handle become IRPs sent to the top of the device stack. Each call that passes its handle check
 * returns a Request at once, while a logical thread of its own builds and sends the IRP. Threads
 * of one handle run in the order of the calls. The IRP's finisher copies results into the request,
 * frees the IRP and marks the request done. The handle's in-flight list and quiet event let close
 * wait for outstanding requests between its cleanup and close IRPs.
 */
#include "kernel/io_manager.h"

#include <algorithm>
#include <cstring>

#include "kernel/io_internal.h"
#include "kernel/io_objects.h"
#include "kernel/object_namespace.h"
#include "kernel/pnp_manager.h"
#include "kernel/wide_text.h"

namespace tq58::sim {

namespace {

// Goes into the top byte of the create options in sendOpen.
constexpr ULONG kFileOpen = 1; // the create disposition of OPEN_EXISTING

bool startsWith(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Kernel waits read a negative due time as relative, in units of 100 ns. The count is passed on
// unscaled, so a Duration tick has to be that unit: 10000 ticks become -10000, or 1 ms. A negative
// timeout is clamped to 0, which makes the wait a mere poll.
LARGE_INTEGER relativeTimeout(Duration timeout)
{
    LARGE_INTEGER value;
    value.QuadPart = -std::max<int64_t>(timeout.count(), 0);
    return value;
}

} // namespace

// ---------------------------------------------------------------------------
// Requests and handles.

IoRequest::IoRequest(Machine &machine) : machine_(machine) { KeInitializeEvent(&doneEvent_, NotificationEvent, FALSE); }

IoRequest::~IoRequest() = default;

// The one place where a request becomes done. The results are stored before done_ and the event,
// so whoever sees either can read them. irp_ is cleared because the finishers have freed the IRP
// by now, and a later cancel must not reach it.
void IoRequest::finish(NTSTATUS status, ULONG_PTR information)
{
    status_ = status;
    information_ = information;
    irp_ = nullptr;
    done_ = true;
    KeSetEvent(&doneEvent_, IO_NO_INCREMENT, FALSE);
}

// Looks up the final status, not the dispatch status, in a table. Several statuses share an error,
// so the result cannot be mapped back: STATUS_ACCESS_DENIED and STATUS_DELETE_PENDING both give 5.
// A status without an entry gives 0 if it counts as success and 317 otherwise.
ULONG IoRequest::win32Error() const
{
    struct Mapping {
        NTSTATUS status;
        ULONG error;
    };
    static const Mapping mappings[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_PENDING, 997},                  // ERROR_IO_PENDING
        {STATUS_INVALID_DEVICE_REQUEST, 1},     // ERROR_INVALID_FUNCTION
        {STATUS_NOT_IMPLEMENTED, 1},            // ERROR_INVALID_FUNCTION
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},      // ERROR_FILE_NOT_FOUND
        {STATUS_NO_SUCH_FILE, 2},               // ERROR_FILE_NOT_FOUND
        {STATUS_OBJECT_PATH_NOT_FOUND, 3},      // ERROR_PATH_NOT_FOUND
        {STATUS_ACCESS_DENIED, 5},              // ERROR_ACCESS_DENIED
        {STATUS_INVALID_HANDLE, 6},             // ERROR_INVALID_HANDLE
        {STATUS_INSUFFICIENT_RESOURCES, 1450},  // ERROR_NO_SYSTEM_RESOURCES
        {STATUS_NO_MEMORY, 8},                  // ERROR_NOT_ENOUGH_MEMORY
        {STATUS_SHARING_VIOLATION, 32},         // ERROR_SHARING_VIOLATION
        {STATUS_NOT_SUPPORTED, 50},             // ERROR_NOT_SUPPORTED
        {STATUS_INVALID_PARAMETER, 87},         // ERROR_INVALID_PARAMETER
        {STATUS_BUFFER_TOO_SMALL, 122},         // ERROR_INSUFFICIENT_BUFFER
        {STATUS_OBJECT_NAME_INVALID, 123},      // ERROR_INVALID_NAME
        {STATUS_OBJECT_PATH_SYNTAX_BAD, 161},   // ERROR_BAD_PATHNAME
        {STATUS_BUFFER_OVERFLOW, 234},          // ERROR_MORE_DATA
        {STATUS_IO_TIMEOUT, 121},               // ERROR_SEM_TIMEOUT
        {STATUS_CANCELLED, 995},                // ERROR_OPERATION_ABORTED
        {STATUS_DEVICE_NOT_CONNECTED, 1167},    // ERROR_DEVICE_NOT_CONNECTED
        {STATUS_DELETE_PENDING, 5},             // ERROR_ACCESS_DENIED
        {STATUS_DEVICE_BUSY, 170},              // ERROR_BUSY
        {STATUS_UNSUCCESSFUL, 31},              // ERROR_GEN_FAILURE
        {STATUS_IO_DEVICE_ERROR, 1117},         // ERROR_IO_DEVICE
    };
    for (const Mapping &m : mappings) {
        if (m.status == status_)
            return m.error;
    }
    return NT_SUCCESS(status_) ? 0 : 317; // ERROR_MR_MID_NOT_FOUND, as for any status without a mapping
}

bool IoRequest::wait(Duration timeout)
{
    if (done_)
        return true;
    // The test thread drives the simulation, so it runs the machine until the request is done
    // instead of blocking on the event. Other logical threads wait on the event like kernel code.
    LogicalThread *self = machine_.scheduler().currentThread();
    if (self != nullptr && self->isTestThread())
        return machine_.runUntil([this] { return done_; }, timeout);
    LARGE_INTEGER due = relativeTimeout(timeout);
    KeWaitForSingleObject(&doneEvent_, Executive, KernelMode, FALSE, &due);
    // Returns done_ and not the status of the wait, so false means that the request was still open
    // when the time ran out.
    return done_;
}

// True means that the cancel was passed on or noted, not that the request will end as cancelled: a
// driver may still complete it with success. False means that it was already done.
bool IoRequest::cancel()
{
    if (done_)
        return false;
    if (irp_ == nullptr) {
        // The issuing thread has not made the IRP yet. sendRequest looks at this flag before it
        // builds the IRP and again after the dispatch.
        cancelRequested_ = true;
        return true;
    }
    io::cancelIrpNow(irp_);
    return true;
}

FileHandle::~FileHandle() = default;

// ---------------------------------------------------------------------------
// The I/O manager.

IoManager::IoManager(Machine &machine) : machine_(machine), objects_(machine.component<IoObjects>())
{
    // The reference is dropped; the call is there so that the namespace component exists before
    // the first open resolves a path in it.
    machine.component<ObjectNamespace>();
}

IoManager::~IoManager() = default;

std::u16string IoManager::objectName(std::u16string_view path)
{
    if (startsWith(path, u"\\\\.\\") || startsWith(path, u"\\\\?\\"))
        return u"\\??\\" + std::u16string(path.substr(4));
    return std::u16string(path);
}

// For requests refused before a thread is spawned: the caller gets one that is already done, so
// wait returns at once.
Request IoManager::finished(NTSTATUS status)
{
    Request request(new IoRequest(machine_));
    request->dispatchStatus_ = status;
    request->finish(status, 0);
    return request;
}

// Runs the body on a new logical thread that first joins the handle's previous issuer. A read
// issued right after a write is therefore sent after the write's dispatch has returned. The join
// covers the sending, not the completion, so a request left pending does not hold up the next.
// Without a handle, as for an open, there is no order.
void IoManager::issue(const Handle &handle, const char *name, std::function<void()> body)
{
    LogicalThread *previous = handle ? handle->lastIssuer_ : nullptr;
    LogicalThread &thread = machine_.spawnThread(std::string("app ") + name, [this, previous, body = std::move(body)] {
        if (previous != nullptr && !previous->finished())
            machine_.join(*previous);
        body();
    });
    // Set for the next call to chain on. It is a raw pointer that is read later to ask whether the
    // thread has finished, so the thread object must still exist then.
    if (handle)
        handle->lastIssuer_ = &thread;
}

Request IoManager::open(std::string_view utf8Path, ACCESS_MASK access, ULONG shareAccess, ULONG createOptions)
{
    return open(wide::fromUtf8(utf8Path), access, shareAccess, createOptions);
}

Request IoManager::open(std::u16string_view path, ACCESS_MASK access, ULONG shareAccess, ULONG createOptions)
{
    Request request(new IoRequest(machine_));
    // The thread runs later, when the caller's view may be dangling, so it captures this string by
    // value.
    std::u16string name = objectName(path);
    issue(nullptr, "open", [this, request, name, access, shareAccess, createOptions] {
        sendOpen(request, name, access, shareAccess, createOptions);
    });
    return request;
}

// Resolves the path, creates the file object and handle, and sends IRP_MJ_CREATE. The request gets
// its handle in the finisher, and only if the create succeeds; refusals before the dispatch go
// through fail and leave no file object or device reference behind.
void IoManager::sendOpen(const Request &request, std::u16string path, ACCESS_MASK access, ULONG shareAccess,
                         ULONG createOptions)
{
    auto fail = [&request](NTSTATUS status) {
        request->dispatched_ = true;
        request->dispatchStatus_ = status;
        request->finish(status, 0);
    };
    ObjectNamespace::Resolution found = machine_.component<ObjectNamespace>().resolve(path);
    if (!NT_SUCCESS(found.status))
        return fail(found.status);
    PDEVICE_OBJECT device = found.device;
    if (objects_.isDeleted(device) || (device->Flags & DO_DEVICE_INITIALIZING))
        return fail(STATUS_NO_SUCH_DEVICE);
    // The IRP goes to the top of the stack, while the file object and the open count belong to the
    // device that the path named.
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    // An exclusive device takes one open at a time.
    if (((device->Flags | top->Flags) & DO_EXCLUSIVE) && device->ReferenceCount != 0)
        return fail(STATUS_ACCESS_DENIED);

    Handle handle(new FileHandle());
    handle->device_ = device;
    // These two flags decide later requests without asking the driver. With GENERIC_READ alone
    // canWrite_ is false, and a write ends in STATUS_ACCESS_DENIED before any IRP is built.
    // GENERIC_ALL and MAXIMUM_ALLOWED grant both.
    handle->canRead_ = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | MAXIMUM_ALLOWED)) != 0;
    handle->canWrite_ = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | MAXIMUM_ALLOWED)) != 0;
    // Starts signalled because nothing is in flight, so closing a handle that was never used does
    // not wait here.
    KeInitializeEvent(&handle->quietEvent_, NotificationEvent, TRUE);
    PFILE_OBJECT file = objects_.createFileObject(device, found.remainder);
    file->ReadAccess = handle->canRead_;
    file->WriteAccess = handle->canWrite_;
    file->SharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (shareAccess & FILE_SHARE_DELETE) != 0;
    handle->file_ = file;
    // Counts this open for the exclusive check above. A failed open takes it back in undo, a
    // successful one in releaseHandle.
    InterlockedIncrement(&device->ReferenceCount);

    // Captures the handle by value, since the finisher keeps a copy and may run after this
    // function has returned.
    auto undo = [this, handle] {
        InterlockedDecrement(&handle->device_->ReferenceCount);
        handle->state_ = FileHandle::State::Closed;
        objects_.dereference(handle->file_);
        handle->file_ = nullptr;
    };
    PIRP irp = objects_.allocateIrp(top->StackSize, nullptr, "kernel");
    if (irp == nullptr) {
        undo();
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
    // The IRP points at security_, so it lives in the request, which the finisher's capture keeps
    // alive until the create completes. A local would be gone if the driver pended the create.
    request->security_.DesiredAccess = access;
    request->security_.FullCreateOptions = createOptions;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_CREATE;
    stack->FileObject = file;
    stack->Parameters.Create.SecurityContext = &request->security_;
    // The top byte holds the disposition and the lower 24 bits the options: createOptions 0x40
    // gives 0x01000040. The mask keeps higher option bits out of the disposition.
    stack->Parameters.Create.Options = (kFileOpen << 24) | (createOptions & 0x00ffffff);
    stack->Parameters.Create.FileAttributes = 0;
    stack->Parameters.Create.ShareAccess = USHORT(shareAccess);
    irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = io::currentThread();
    // Set before the dispatch, so a cancel that comes while the driver runs finds the IRP.
    request->irp_ = irp;
    objects_.setIrpFinisher(irp, [this, request, handle, undo](PIRP done) {
        // Status and information are read before freeIrp. The handle is stored before finish, so
        // that a waiter woken by a successful open finds it.
        NTSTATUS status = done->IoStatus.Status;
        ULONG_PTR information = done->IoStatus.Information;
        objects_.freeIrp(done);
        if (NT_SUCCESS(status)) {
            handle->state_ = FileHandle::State::Open;
            handle->file_->Flags |= FO_HANDLE_CREATED;
            request->handle_ = handle;
            ++openHandles_;
        } else {
            // A failed create gets no cleanup or close.
            undo();
        }
        request->finish(status, information);
    });
    request->dispatched_ = true;
    // This is what the dispatch routine returned, for instance STATUS_PENDING; the final status
    // comes from the finisher, which may already have run inside this call.
    request->dispatchStatus_ = IoCallDriver(top, irp);
}

Request IoManager::read(const Handle &handle, ULONG length, LONGLONG offset)
{
    return submit(handle, Operation::Read, 0, length, offset, {}, 0);
}

Request IoManager::write(const Handle &handle, std::vector<uint8_t> data, LONGLONG offset)
{
    // The length is taken in its own statement because the order in which call arguments are
    // evaluated is not fixed: data could be moved from before its size was read.
    ULONG length = ULONG(data.size());
    return submit(handle, Operation::Write, 0, length, offset, std::move(data), 0);
}

Request IoManager::deviceIoControl(const Handle &handle, ULONG ioControlCode, std::vector<uint8_t> input,
                                   ULONG outputLength)
{
    // The output length travels as the general length; submit sizes buffer_ from it, while the
    // input length is later read from input_.
    return submit(handle, Operation::DeviceControl, ioControlCode, outputLength, 0, std::move(input), 0);
}

Request IoManager::flushBuffers(const Handle &handle) { return submit(handle, Operation::Flush, 0, 0, 0, {}, 0); }

Request IoManager::queryInformation(const Handle &handle, FILE_INFORMATION_CLASS informationClass, ULONG length)
{
    return submit(handle, Operation::QueryInformation, 0, length, 0, {}, informationClass);
}

Request IoManager::setInformation(const Handle &handle, FILE_INFORMATION_CLASS informationClass,
                                  std::vector<uint8_t> data)
{
    ULONG length = ULONG(data.size());
    return submit(handle, Operation::SetInformation, 0, length, 0, std::move(data), informationClass);
}

// Puts the data into the request before the thread starts. The finisher holds the request, so
// these buffers stay valid for the driver until the IRP completes.
Request IoManager::submit(const Handle &handle, Operation operation, ULONG code, ULONG length, LONGLONG offset,
                          std::vector<uint8_t> data, int informationClass)
{
    if (!handle || handle->state_ != FileHandle::State::Open)
        return finished(STATUS_INVALID_HANDLE);
    Request request(new IoRequest(machine_));
    // buffer_ holds what is sent for a write or set, and zeroed room for the answer otherwise. A
    // device control needs both directions, so its input goes to input_.
    switch (operation) {
    case Operation::Write:
    case Operation::SetInformation:
        request->buffer_ = std::move(data);
        break;
    case Operation::DeviceControl:
        request->input_ = std::move(data);
        request->buffer_.assign(length, 0);
        break;
    default:
        request->buffer_.assign(length, 0);
        break;
    }
    // Indexed by the operation's value, so the order must match the enumerators of Operation.
    static const char *const names[] = {"read", "write", "ioctl", "flush", "query", "set"};
    issue(handle, names[int(operation)], [this, request, handle, operation, code, length, offset, informationClass] {
        sendRequest(request, handle, operation, code, length, offset, informationClass);
    });
    return request;
}

// Runs on the issuing thread: checks state and access, builds the IRP for the operation, enters
// the request in the in-flight list and dispatches. Whatever was attached to the IRP is released
// by the finisher or, if the IRP is not sent, by the branch for a failed allocation.
void IoManager::sendRequest(const Request &request, const Handle &handle, Operation operation, ULONG code,
                            ULONG length, LONGLONG offset, int informationClass)
{
    auto fail = [&request](NTSTATUS status) {
        request->dispatched_ = true;
        request->dispatchStatus_ = status;
        request->finish(status, 0);
    };
    // Checked again because time has passed since submit. A close called meanwhile has set the
    // state to Closing, and the request then ends without an IRP.
    if (handle->state_ != FileHandle::State::Open)
        return fail(STATUS_INVALID_HANDLE);
    if (request->cancelRequested_)
        return fail(STATUS_CANCELLED);
    switch (operation) {
    case Operation::Read:
        if (!handle->canRead_)
            return fail(STATUS_ACCESS_DENIED);
        break;
    case Operation::Write:
        if (!handle->canWrite_)
            return fail(STATUS_ACCESS_DENIED);
        break;
    case Operation::DeviceControl: {
        // The access bits of the code name what the handle must allow.
        ULONG required = (code >> 14) & 3;
        // Bits 14 and 15 of the code: 0x224000 gives 1 and needs read access, 0x22C000 gives 3 and
        // needs both, and 0x220000 gives 0, which any handle meets.
        if (((required & FILE_READ_ACCESS) && !handle->canRead_) || ((required & FILE_WRITE_ACCESS) && !handle->canWrite_))
            return fail(STATUS_ACCESS_DENIED);
        break;
    }
    default:
        break;
    }

    PFILE_OBJECT file = handle->file_;
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
    PIRP irp = objects_.allocateIrp(top->StackSize, nullptr, "kernel");
    if (irp == nullptr)
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = file;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = io::currentThread();
    PVOID buffer = request->buffer_.empty() ? nullptr : request->buffer_.data();
    ULONG bufferLength = ULONG(request->buffer_.size());

    // Returns false just when the allocation fails; a size of 0 succeeds and leaves the IRP
    // without a buffer. output sets IRP_INPUT_OPERATION, which the finisher requires before it
    // copies anything back.
    auto giveSystemBuffer = [&](ULONG size, const void *input, ULONG inputLength, bool output) {
        if (size == 0)
            return true;
        void *system = io::allocateSystemBuffer(size);
        if (system == nullptr)
            return false;
        // Cleared so that bytes the driver counts in Information but did not write reach the
        // application as zeroes, not as old pool contents.
        memset(system, 0, size);
        if (input != nullptr && inputLength != 0)
            memcpy(system, input, inputLength);
        irp->AssociatedIrp.SystemBuffer = system;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        if (output)
            irp->Flags |= IRP_INPUT_OPERATION;
        return true;
    };
    // An empty buffer needs no MDL and counts as success. The MDL covers the request's own
    // buffer_, so the driver's writes land there without a copy.
    auto giveMdl = [&](LOCK_OPERATION lockOperation) {
        if (bufferLength == 0)
            return true;
        PMDL mdl = io::allocateMdl(buffer, bufferLength, irp);
        if (mdl == nullptr)
            return false;
        MmProbeAndLockPages(mdl, UserMode, lockOperation);
        return true;
    };
    // Read and write follow the device's buffering method: a system buffer
    // (DO_BUFFERED_IO), an MDL of the application's buffer (DO_DIRECT_IO), or
    // the application's buffer itself.
    auto giveTransferBuffer = [&](bool isRead) {
        irp->UserBuffer = buffer;
        if (top->Flags & DO_BUFFERED_IO)
            return giveSystemBuffer(bufferLength, isRead ? nullptr : buffer, isRead ? 0 : bufferLength, isRead);
        // A read makes the device write to the buffer, hence IoWriteAccess; a write is the
        // reverse.
        if (top->Flags & DO_DIRECT_IO)
            return giveMdl(isRead ? IoWriteAccess : IoReadAccess);
        return true;
    };

    bool ready = true;
    switch (operation) {
    case Operation::Read:
        stack->MajorFunction = IRP_MJ_READ;
        stack->Parameters.Read.Length = length;
        stack->Parameters.Read.ByteOffset.QuadPart = offset;
        irp->Flags |= IRP_READ_OPERATION;
        ready = giveTransferBuffer(true);
        break;
    case Operation::Write:
        stack->MajorFunction = IRP_MJ_WRITE;
        stack->Parameters.Write.Length = length;
        stack->Parameters.Write.ByteOffset.QuadPart = offset;
        irp->Flags |= IRP_WRITE_OPERATION;
        ready = giveTransferBuffer(false);
        break;
    case Operation::DeviceControl: {
        ULONG inputLength = ULONG(request->input_.size());
        PVOID input = request->input_.empty() ? nullptr : request->input_.data();
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        stack->Parameters.DeviceIoControl.OutputBufferLength = bufferLength;
        switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED:
            irp->UserBuffer = buffer;
            // Sized for the larger direction: 4 bytes in and 16 out share 16 bytes. The copy back
            // is asked for just when there is room for output.
            ready = giveSystemBuffer(std::max(inputLength, bufferLength), input, inputLength, bufferLength != 0);
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // If the system buffer fails, no MDL is tried. If the MDL fails, the system buffer is
            // already on the IRP and the branch for a failed allocation frees it.
            ready = giveSystemBuffer(inputLength, input, inputLength, false) &&
                    giveMdl(METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
            break;
        default:
            stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
            irp->UserBuffer = buffer;
            break;
        }
        break;
    }
    case Operation::Flush:
        stack->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        break;
    case Operation::QueryInformation:
        stack->MajorFunction = IRP_MJ_QUERY_INFORMATION;
        stack->Parameters.QueryFile.Length = length;
        stack->Parameters.QueryFile.FileInformationClass = FILE_INFORMATION_CLASS(informationClass);
        irp->UserBuffer = buffer;
        // Query and set go through a system buffer whatever the device's flags say. The query asks
        // for the copy back, the set below does not.
        ready = giveSystemBuffer(length, nullptr, 0, true);
        break;
    case Operation::SetInformation:
        stack->MajorFunction = IRP_MJ_SET_INFORMATION;
        stack->Parameters.SetFile.Length = length;
        stack->Parameters.SetFile.FileInformationClass = FILE_INFORMATION_CLASS(informationClass);
        ready = giveSystemBuffer(length, buffer, length, false);
        break;
    }
    // No finisher is registered yet, so the buffers and the IRP are released by hand. The request
    // is not in the in-flight list either, so nothing has to be taken out there.
    if (!ready) {
        if (irp->AssociatedIrp.SystemBuffer != nullptr)
            io::freeSystemBuffer(irp->AssociatedIrp.SystemBuffer);
        io::releaseMdls(irp);
        objects_.freeIrp(irp);
        return fail(STATUS_INSUFFICIENT_RESOURCES);
    }

    // Entered before the dispatch because the driver may complete the IRP inside IoCallDriver, and
    // the finisher then expects to find the request here. The event is cleared together with it,
    // so that a close waits.
    handle->inFlight_.push_back(request.get());
    KeClearEvent(&handle->quietEvent_);
    request->irp_ = irp;
    bool returnsData = operation == Operation::Read || operation == Operation::DeviceControl ||
                       operation == Operation::QueryInformation;
    objects_.setIrpFinisher(irp, [this, request, handle, returnsData](PIRP done) {
        NTSTATUS status = done->IoStatus.Status;
        ULONG_PTR information = done->IoStatus.Information;
        // The driver's Information is trusted no further than the buffer.
        size_t returned = NT_ERROR(status) ? 0 : std::min<ULONG_PTR>(information, request->buffer_.size());
        bool copyBack = (done->Flags & IRP_BUFFERED_IO) && (done->Flags & IRP_INPUT_OPERATION);
        // Direct and raw transfers skip this, as the driver has already written into buffer_
        // itself.
        if (copyBack && returned != 0)
            memcpy(request->buffer_.data(), done->AssociatedIrp.SystemBuffer, returned);
        if (done->Flags & IRP_DEALLOCATE_BUFFER)
            io::freeSystemBuffer(done->AssociatedIrp.SystemBuffer);
        done->AssociatedIrp.SystemBuffer = nullptr;
        io::releaseMdls(done);
        objects_.freeIrp(done);
        if (returnsData)
            request->output_.assign(request->buffer_.begin(), request->buffer_.begin() + returned);
        auto &inFlight = handle->inFlight_;
        // Taken out before finish and before the quiet event, so a cancelIo or close that runs
        // next does not meet a finished request. The event is set once the list is empty.
        inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), request.get()), inFlight.end());
        request->finish(status, information);
        if (inFlight.empty())
            KeSetEvent(&handle->quietEvent_, IO_NO_INCREMENT, FALSE);
    });
    request->dispatched_ = true;
    request->dispatchStatus_ = IoCallDriver(top, irp);
    // A cancel asked for before the IRP existed takes effect now.
    if (request->cancelRequested_ && !request->done_ && request->irp_ != nullptr)
        io::cancelIrpNow(request->irp_);
}

// Cancels what is in flight on the handle and returns how many cancels were passed on, not how
// many requests ended as cancelled. Requests whose thread has not sent them yet are not in the
// list and are left alone.
size_t IoManager::cancelIo(const Handle &handle)
{
    if (!handle)
        return 0;
    // Cancel routines may complete requests and so change the list.
    std::vector<IoRequest *> inFlight = handle->inFlight_;
    size_t cancelled = 0;
    for (IoRequest *request : inFlight) {
        auto &current = handle->inFlight_;
        // The search comes first because the copy holds raw pointers: an earlier cancel may have
        // completed this request and dropped its last reference. The pointer is followed once the
        // current list still has it.
        if (std::find(current.begin(), current.end(), request) == current.end() || request->done_)
            continue;
        if (request->irp_ != nullptr) {
            io::cancelIrpNow(request->irp_);
            ++cancelled;
        }
    }
    return cancelled;
}

// The state changes at once, so further requests on the handle are refused, while the IRPs go out
// on a thread behind the earlier issuers. The order is cleanup, wait for outstanding requests,
// close, release. The cleanup comes first to give the driver its chance to complete what it holds;
// the wait has no timeout, so a request it keeps holds up the close.
Request IoManager::close(const Handle &handle)
{
    if (!handle || handle->state_ != FileHandle::State::Open)
        return finished(STATUS_INVALID_HANDLE);
    handle->state_ = FileHandle::State::Closing;
    --openHandles_;
    Request request(new IoRequest(machine_));
    issue(handle, "close", [this, request, handle] {
        request->dispatched_ = true;
        sendFileIrpAndWait(handle, IRP_MJ_CLEANUP);
        // The close waits for every request still holding the file object.
        KeWaitForSingleObject(&handle->quietEvent_, Executive, KernelMode, FALSE, nullptr);
        // The driver's answer to the close is kept as the dispatch status. The request itself ends
        // in STATUS_SUCCESS, because the handle is gone either way.
        NTSTATUS status = sendFileIrpAndWait(handle, IRP_MJ_CLOSE);
        request->dispatchStatus_ = status;
        releaseHandle(handle);
        request->finish(STATUS_SUCCESS, 0);
    });
    return request;
}

// Sends a cleanup or close IRP and blocks until it has completed, so the caller can rely on the
// driver being done with it. Must run on a logical thread that may wait.
NTSTATUS IoManager::sendFileIrpAndWait(const Handle &handle, UCHAR major)
{
    PFILE_OBJECT file = handle->file_;
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
    // Cleanup and close must get through: they are not failed for want of memory.
    PIRP irp = objects_.allocateIrp(top->StackSize, nullptr, "kernel");
    while (irp == nullptr) {
        machine_.yield();
        irp = objects_.allocateIrp(top->StackSize, nullptr, "kernel");
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file;
    irp->Flags = IRP_SYNCHRONOUS_API | (major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0);
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = io::currentThread();
    // Shared by this frame and the finisher, so event and status stay alive whichever of them lets
    // go last.
    auto result = std::make_shared<std::pair<KEVENT, IO_STATUS_BLOCK>>();
    KeInitializeEvent(&result->first, NotificationEvent, FALSE);
    objects_.setIrpFinisher(irp, [this, result](PIRP done) {
        // The status is copied out before the IRP is freed, and the event is set last.
        result->second = done->IoStatus;
        objects_.freeIrp(done);
        KeSetEvent(&result->first, IO_NO_INCREMENT, FALSE);
    });
    // The return value is not needed: if the driver completed at once the event is already set and
    // the wait passes, and otherwise the final status arrives with it.
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&result->first, Executive, KernelMode, FALSE, nullptr);
    if (major == IRP_MJ_CLEANUP)
        file->Flags |= FO_CLEANUP_COMPLETE;
    return result->second.Status;
}

// The end of a successful open: gives back the device's open count and the file object's reference
// that sendOpen took. The count drops before the PnP manager is told, so that it sees the new
// value.
void IoManager::releaseHandle(const Handle &handle)
{
    handle->state_ = FileHandle::State::Closed;
    InterlockedDecrement(&handle->device_->ReferenceCount);
    PFILE_OBJECT file = handle->file_;
    handle->file_ = nullptr;
    objects_.dereference(file);
    // A surprise-removed device waits for its last handle before its REMOVE.
    if (machine_.hasComponent<PnpManager>())
        machine_.component<PnpManager>().handlesChanged();
}

} // namespace tq58::sim
