// The verifier's I/O rules, as the driver kit's Driver Verifier and checked
// kernel enforce them: how an IRP may be completed, what a dispatch routine
// must return, when an IRP's owner may touch it again, and how often each
// driver starts the next power IRP. The I/O routines call in at the points
// that matter; each broken rule fails the run with a report naming the rule,
// the IRP and the driver.
//
// Who holds an IRP: the level that sends it first after its initialisation
// (its owner: the originator, or a driver that kept a stack location for
// itself) gives it away; it is back with the owner once its completion walks
// up to the owner's level. In between a lower driver holds it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "kernel/machine.h"
#include "sim/nt_io.h"

namespace tq58::sim {

class IoVerifier {
public:
    explicit IoVerifier(Machine &machine);
    ~IoVerifier();
    IoVerifier(const IoVerifier &) = delete;
    IoVerifier &operator=(const IoVerifier &) = delete;

    // The component of the current machine.
    static IoVerifier &current();

    // IoInitializeIrp, IoReuseIrp, IoFreeIrp: fails while a lower driver holds
    // the IRP. caller is the calling code's address, for the report.
    void checkOwnerMayTouch(PIRP irp, const char *routine, const void *caller);
    // The packet was (re)initialised: it starts a new life.
    void irpInitialised(PIRP irp);

    // IoCallDriver, before the stack location moves: fails when the owner
    // sends the IRP again while a lower driver holds it.
    void irpSending(PIRP irp, PDEVICE_OBJECT target);

    // A dispatch routine call for one IRP, from just before it is called to
    // its return; its checks run when it returns (see end).
    class DispatchCall {
    public:
        DispatchCall(IoVerifier &verifier, PIRP irp, PDEVICE_OBJECT device);
        ~DispatchCall();
        DispatchCall(const DispatchCall &) = delete;
        DispatchCall &operator=(const DispatchCall &) = delete;
        // The routine returned status: checks the IRQL it returned at and
        // that it marked the IRP pending exactly when it returned
        // STATUS_PENDING.
        void end(NTSTATUS status);
        // What IoCallDriver returns to its caller: a pending result lets the
        // dispatch call it was made from return STATUS_PENDING unmarked.
        void callerGets(NTSTATUS status);

    private:
        friend class IoVerifier;
        IoVerifier &verifier_;
        PIRP irp_;
        PDEVICE_OBJECT device_;
        CHAR location_;
        KIRQL irql_;
        const void *context_;
        bool markedOnArrival_;
        bool walked_ = false;           // the completion walk passed this location
        bool markedWhenWalked_ = false; // ...with the location marked pending
        bool lowerReturnedPending_ = false;
        bool gone_ = false;             // the IRP's memory was freed meanwhile
        DispatchCall *outer_ = nullptr; // the call this one was made from
    };

    // IoCompleteRequest, before the walk: fails at too high an IRQL, with a
    // pending status, or when no driver holds the IRP any more.
    void checkCompletion(PIRP irp, const void *caller);
    // The completion walk is about to leave a location (CurrentLocation is
    // the one above it); markedPending: the location was marked pending.
    void locationCompleted(PIRP irp, bool markedPending);

    // PoStartNextPowerIrp: counts the call for the calling stack location
    // (the current one and its device) and fails on a second call from it.
    void startNextPowerIrp(PIRP irp);
    // How often PoStartNextPowerIrp was called for the IRP at this address
    // since it was last initialised: by the driver of device, or by anyone
    // when device is null. Kept after the IRP is freed, for tests.
    size_t startNextPowerIrpCount(const void *irp, PDEVICE_OBJECT device = nullptr) const;

    Machine &machine() { return machine_; }

private:
    struct IrpState {
        CHAR ownerLevel = 0;   // 0: not sent since its initialisation
        bool out = false;      // a lower driver holds it
        bool cameBack = false; // its completion reached the owner at least once
        std::vector<DispatchCall *> calls;
    };
    struct PowerStart {
        CHAR location;
        PDEVICE_OBJECT device;
        size_t count;
    };

    std::string irpText(PIRP irp) const;
    std::string driverAt(PIRP irp, CHAR location) const;
    std::string deviceDriver(PDEVICE_OBJECT device) const;
    const void *context() const;
    void forget(const void *begin, size_t size);
    [[noreturn]] void fail(const std::string &rule, PIRP irp, const std::string &who);

    Machine &machine_;
    std::map<const void *, IrpState> irps_;
    std::map<const void *, std::vector<PowerStart>> powerStarts_;
};

} // namespace tq58::sim
