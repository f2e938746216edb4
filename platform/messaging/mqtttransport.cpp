/*
 * Builds the MQTT transport for a url in one of two forms. Where the client can run, the settings
 * are copied into a delivery core, which also gets a factory for the client; in a forked child
 * where it cannot, a transport that only writes to the file spool takes its place. The choice is
 * made once, when the transport is made. The fork hooks join those of the delivery cores and of
 * the clients into one set.
 */
#include "messaging/mqtttransport.h"

#include "messaging/deliverycore.h"
#include "messaging/deliveryevents.h"
#include "messaging/filetransport.h"
#include "messaging/messagingsettings.h"
#include "messaging/mqttsettings.h"
#include "messaging/mosquittoclient.h"
#include "forksafety.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

namespace qel::messaging {

// The exit spool's list, and whether the MQTT client can run in a child.
CForkHooks MqttTransportsForkHooks()
{
    // The core's hook prepares first and is undone last, so the client's hooks run nested inside
    // the core's; keep the two orders mirrored.
    return {[] {
                DeliveryCoresForkHooks().prepare();
                MqttClientsForkHooks().prepare();
            },
            [] {
                MqttClientsForkHooks().parent();
                DeliveryCoresForkHooks().parent();
            },
            [] {
                MqttClientsForkHooks().child();
                DeliveryCoresForkHooks().child();
            }};
}

namespace {

// For a url whose MQTT client cannot run in this process (see
// MqttClientCanRunHere): every message goes to the spool, whole before the send
// returns, for vxmetrics-relay to deliver; the first send says so.
class CMqttChildSpool final : public CTransport {
public:
    // The folder name is read before the spool is moved into files. Members are initialised in
    // declaration order, so folder must stay declared above files.
    CMqttChildSpool(std::string masked, CFileSpool spool)
        : masked(std::move(masked)), folder(spool.Folder()), files(std::move(spool))
    {
    }

protected:
    void DoSend(SentMessage message) override
    {
        // exchange returns the old value, so of several threads sending at once just one reports.
        if (!told.exchange(true)) {
            ReportDeliveryEvent(DeliveryEventKind::connectionRefused,
                                "this process is a fork of one whose MQTT client was running, and the client cannot "
                                "run in it: metrics for " + masked + " are stored in the spool " + folder +
                                    " for vxmetrics-relay");
        }
        files.Send(std::move(message));
    }
    bool DoFlush(std::chrono::milliseconds timeout) override { return files.Flush(timeout); }
    bool DoShutdown(std::chrono::milliseconds timeout) override { return files.Shutdown(timeout); }
    std::string Describe() const override { return "the MQTT transport for " + masked; }

private:
    std::string masked;
    std::string folder;
    CFileTransport files;
    std::atomic<bool> told{false};
};

} // namespace

std::shared_ptr<CTransport> MakeMqttTransport(const CTransportUrl& url, bool exitSpool)
{
    // Parsed before the fork check, so a malformed url is refused the same way in parent and
    // child.
    CMqttSettings settings = MakeMqttSettings(url, exitSpool, ReadMessagingSettings());
    if (!MqttClientCanRunHere()) {
        if (settings.spoolFolder.empty()) {
            throw std::runtime_error("the MQTT client for " + settings.masked +
                                     " cannot run in this process, a fork of one whose MQTT client was running, "
                                     "and there is no spool (spool=) to keep its metrics in");
        }
        return std::make_shared<CMqttChildSpool>(settings.masked,
                                                 CFileSpool(settings.spoolFolder, settings.spoolLimits));
    }
    CDeliverySettings delivery;
    delivery.protocol = "MQTT";
    delivery.masked = settings.masked;
    delivery.maxBuffered = settings.maxBuffered;
    delivery.exitFlush = settings.exitFlush;
    delivery.spoolFolder = settings.spoolFolder;
    delivery.spoolLimits = settings.spoolLimits;
    delivery.startWindow = mqttStartWindow;
    delivery.maxWindow = mqttMaxWindow;
    // At QoS 0 a message is reported as soon as it is written.
    delivery.refillOnConfirmation = settings.qos != 0;
    // The factory holds settings by reference: that is why they are copied, not moved, into
    // delivery above, and why it must run before this function returns.
    return CDeliveryCore::Make(std::move(delivery), [&settings](CBrokerEvents& events) {
        return std::make_unique<CMosquittoClient>(settings, events);
    });
}

} // namespace qel::messaging
