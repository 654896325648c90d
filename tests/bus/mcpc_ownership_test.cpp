// Per-mode MCPC children share one interface, one owner at a time: the
// operational-mode requests and selections of the others are refused
// without reaching the handset until the owner deactivates, unconfigures,
// stops or is removed.
#include <gtest/gtest.h>

#include "child_request_fixture.h"

namespace tq58::test {
namespace {

// The activation a function driver sends during its start: its child is
// started by then, so after the child's selection the activation goes to the
// handset without an owner; an unstarted child's selection does not allow it.
TEST_F(McpcOwnershipTest, ActivationAfterAStartedChildsSelectionIsAllowed)
{
    EXPECT_EQ(selectOwnConfiguration(second_), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x62, 0), STATUS_DEVICE_BUSY);
    ASSERT_EQ(sendPnp(first_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(selectOwnConfiguration(first_), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(first_, 0x62, 0), STATUS_SUCCESS);
    EXPECT_EQ(handset_->mcpcRequests().size(), 1u);
    EXPECT_EQ(sendPnp(first_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
}

TEST_F(McpcOwnershipTest, OwnerKeepsTheInterfaceUntilItDeactivates)
{
    EXPECT_EQ(vendorRequest(first_, 0x60, 1), STATUS_SUCCESS);
    EXPECT_EQ(handset_->mcpcRequests().size(), 1u);
    for (UCHAR request : {UCHAR{0x60}, UCHAR{0x62}, UCHAR{0x63}}) {
        USBD_STATUS usbd = 0;
        EXPECT_EQ(vendorRequest(second_, request, 2, &usbd), STATUS_DEVICE_BUSY) << int(request);
        EXPECT_EQ(usbd, USBD_STATUS_REQUEST_FAILED);
    }
    std::vector<uint8_t> configuration = childConfiguration(second_);
    auto select = selectionFor(configuration);
    EXPECT_EQ(submit(second_, select->get()), STATUS_DEVICE_BUSY);
    EXPECT_EQ(handset_->mcpcRequests().size(), 1u);

    EXPECT_EQ(vendorRequest(first_, 0x63, 0), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x60, 2), STATUS_SUCCESS);
    EXPECT_EQ(handset_->mcpcRequests().size(), 3u);
    unplugAndExpectNothingLeft(port_);
}

TEST_F(McpcOwnershipTest, DeactivateWithoutOwnerIsRefusedAndActivateNeedsAStartedSelection)
{
    EXPECT_EQ(vendorRequest(first_, 0x63, 0), STATUS_DEVICE_BUSY);
    EXPECT_EQ(vendorRequest(first_, 0x62, 0), STATUS_DEVICE_BUSY);
    // Dropping a mode claims nothing.
    EXPECT_EQ(vendorRequest(first_, 0x60, 0), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x60, 2), STATUS_SUCCESS);
    EXPECT_EQ(handset_->mcpcRequests().size(), 2u);
}

// An owner that goes away (here: its unconfigure) frees the interface.
TEST_F(McpcOwnershipTest, OwnerThatUnconfiguresGivesTheInterfaceUp)
{
    EXPECT_EQ(vendorRequest(first_, 0x60, 1), STATUS_SUCCESS);
    UrbBuffer unconfigure;
    unconfigure->UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    unconfigure->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    EXPECT_EQ(submit(first_, unconfigure.get()), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x60, 2), STATUS_SUCCESS);
}

// The owner's stack stopped or removed: the child hears it as the Plug and
// Play manager sends it (the test's children have no function driver of
// their own, so the test sends the request), and the interface is free for
// the others.
class McpcOwnerGoneTest : public McpcOwnershipTest, public ::testing::WithParamInterface<UCHAR> {};

TEST_P(McpcOwnerGoneTest, FreesTheInterface)
{
    EXPECT_EQ(vendorRequest(first_, 0x60, 1), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x60, 2), STATUS_DEVICE_BUSY);
    EXPECT_EQ(sendPnp(first_, GetParam()), STATUS_SUCCESS);
    EXPECT_EQ(vendorRequest(second_, 0x60, 2), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Minors, McpcOwnerGoneTest,
                         ::testing::Values(UCHAR{IRP_MN_STOP_DEVICE}, UCHAR{IRP_MN_REMOVE_DEVICE}),
                         [](const ::testing::TestParamInfo<UCHAR> &info) {
                             return std::string(info.param == IRP_MN_STOP_DEVICE ? "Stop" : "Remove");
                         });

} // namespace
} // namespace tq58::test
