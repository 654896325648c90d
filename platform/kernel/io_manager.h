// The I/O manager as applications see it: open a device by name, read, write,
// send device I/O controls, cancel, close. Asynchronous first: every call
// returns a request at once; the request's IRP is built and sent on an
// application logical thread at PASSIVE_LEVEL, and the request completes
// when the IRP does. A test can hold a request pending, move time, and
// observe (or cancel) it.
//
// Requests on one handle reach the driver in the order they were made, as
// from one application thread issuing overlapped calls.
//
// Names: \\.\NAME and \\?\NAME (the DOS devices directory), \DosDevices\,
// \??\, \GLOBAL??\ and \Device\ names; links are followed, device-interface
// links included, and what follows the device's name reaches the driver as
// the file object's FileName. An unknown name fails with the platform's
// error (STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/machine.h"
#include "sim/nt_io.h"

namespace tq58::sim {

class IoObjects;
class IoManager;
class FileHandle;
using Handle = std::shared_ptr<FileHandle>;

class IoRequest {
public:
    IoRequest(const IoRequest &) = delete;
    IoRequest &operator=(const IoRequest &) = delete;
    ~IoRequest();

    bool done() const { return done_; }
    // STATUS_PENDING until done.
    NTSTATUS status() const { return status_; }
    ULONG_PTR information() const { return information_; }
    // The bytes the request returned: read data, a device I/O control's or
    // query's output (Information bytes, at most the buffer's size).
    const std::vector<uint8_t> &output() const { return output_; }
    // What the driver's dispatch routine returned; STATUS_PENDING also while
    // the request has not reached the driver yet.
    NTSTATUS dispatchStatus() const { return dispatchStatus_; }
    bool dispatched() const { return dispatched_; }
    // The new handle of a successful open (null otherwise).
    Handle handle() const { return handle_; }
    // The Win32 error an application would see (0 on success).
    ULONG win32Error() const;

    // Waits for completion: on the test thread by running the machine (virtual
    // time moves), on another logical thread by blocking. true when done.
    bool wait(Duration timeout = std::chrono::minutes(1));
    // CancelIoEx for this request: cancels its IRP (IoCancelIrp); a request
    // not yet sent is cancelled as soon as it is. false when already done.
    bool cancel();

private:
    friend class IoManager;
    explicit IoRequest(Machine &machine);
    void finish(NTSTATUS status, ULONG_PTR information);

    Machine &machine_;
    KEVENT doneEvent_;
    bool done_ = false;
    bool dispatched_ = false;
    bool cancelRequested_ = false;
    NTSTATUS status_ = STATUS_PENDING;
    NTSTATUS dispatchStatus_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
    std::vector<uint8_t> buffer_; // the application's buffer
    std::vector<uint8_t> input_;  // a device I/O control's input
    std::vector<uint8_t> output_;
    PIRP irp_ = nullptr; // while in flight
    Handle handle_;
    IO_SECURITY_CONTEXT security_{};
};
using Request = std::shared_ptr<IoRequest>;

// One open handle: a file object on a device.
class FileHandle {
public:
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle();

    PFILE_OBJECT fileObject() const { return file_; }
    // The device the name resolved to (the IRPs go to the top of its stack).
    PDEVICE_OBJECT device() const { return device_; }
    bool isOpen() const { return state_ == State::Open; }

private:
    friend class IoManager;
    friend class IoRequest;
    enum class State { Opening, Open, Closing, Closed };
    FileHandle() = default;

    State state_ = State::Opening;
    PFILE_OBJECT file_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    bool canRead_ = false;
    bool canWrite_ = false;
    std::vector<IoRequest *> inFlight_;
    KEVENT quietEvent_; // set while no request is in flight
    LogicalThread *lastIssuer_ = nullptr;
};

class IoManager {
public:
    explicit IoManager(Machine &machine);
    ~IoManager();
    IoManager(const IoManager &) = delete;
    IoManager &operator=(const IoManager &) = delete;

    // CreateFile with OPEN_EXISTING, overlapped. createOptions go to the
    // driver in Parameters.Create.Options (FILE_DIRECTORY_FILE ...).
    Request open(std::u16string_view path, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE, ULONG shareAccess = 0,
                 ULONG createOptions = 0);
    Request open(std::string_view utf8Path, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE, ULONG shareAccess = 0,
                 ULONG createOptions = 0);
    Request read(const Handle &handle, ULONG length, LONGLONG offset = 0);
    Request write(const Handle &handle, std::vector<uint8_t> data, LONGLONG offset = 0);
    Request deviceIoControl(const Handle &handle, ULONG ioControlCode, std::vector<uint8_t> input,
                            ULONG outputLength);
    Request flushBuffers(const Handle &handle);
    Request queryInformation(const Handle &handle, FILE_INFORMATION_CLASS informationClass, ULONG length);
    Request setInformation(const Handle &handle, FILE_INFORMATION_CLASS informationClass, std::vector<uint8_t> data);
    // CancelIoEx(handle, NULL): every request in flight on the handle.
    // Returns how many requests it cancelled.
    size_t cancelIo(const Handle &handle);
    // CloseHandle: the handle is invalid at once; IRP_MJ_CLEANUP goes down,
    // then IRP_MJ_CLOSE once every request on the handle has completed.
    Request close(const Handle &handle);

    // Handles opened and not yet closed.
    size_t openHandleCount() const { return openHandles_; }

    // The DOS-devices form of an application path (\\.\COM3 -> \??\COM3).
    static std::u16string objectName(std::u16string_view path);

private:
    enum class Operation { Read, Write, DeviceControl, Flush, QueryInformation, SetInformation };
    Request finished(NTSTATUS status);
    // Runs body on a new application thread, after the handle's earlier requests were sent.
    void issue(const Handle &handle, const char *name, std::function<void()> body);
    Request submit(const Handle &handle, Operation operation, ULONG code, ULONG length, LONGLONG offset,
                   std::vector<uint8_t> data, int informationClass);
    void sendOpen(const Request &request, std::u16string path, ACCESS_MASK access, ULONG shareAccess,
                  ULONG createOptions);
    void sendRequest(const Request &request, const Handle &handle, Operation operation, ULONG code, ULONG length,
                     LONGLONG offset, int informationClass);
    // Sends an IRP_MJ_CLEANUP or IRP_MJ_CLOSE and waits for it.
    NTSTATUS sendFileIrpAndWait(const Handle &handle, UCHAR major);
    void releaseHandle(const Handle &handle);

    Machine &machine_;
    IoObjects &objects_;
    size_t openHandles_ = 0;
};

} // namespace tq58::sim
