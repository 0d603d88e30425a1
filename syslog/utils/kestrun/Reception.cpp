#include "syslog/utils/kestrun/Reception.hpp"

#include <unistd.h>

#include <functional>
#include <memory>

#include <boost/asio/post.hpp>

#include "syslog/core/Receiver.hpp"
#include "syslog/utils/kestrun/ConsoleOutput.hpp"
#include "syslog/utils/kestrun/MessagePrinter.hpp"
#include "syslog/utils/kestrun/TextNormalizer.hpp"

namespace kestrun {
namespace {

struct ReceptionObjects {
    std::unique_ptr<TextNormalizer> normalizer;
    std::unique_ptr<ConsoleOutput> output;
    std::unique_ptr<MessagePrinter> printer;
    std::unique_ptr<syslog::Receiver> receiver;
};

ReceptionObjects reception;

} // namespace

void startReception(const boost::program_options::variables_map& options, const syslog::ReceiverConfig& config) {
    reception.normalizer = std::make_unique<TextNormalizer>();
    reception.output = std::make_unique<ConsoleOutput>(STDOUT_FILENO);
    reception.printer =
        std::make_unique<MessagePrinter>(options, *reception.normalizer, *reception.output, isatty(STDOUT_FILENO) == 1);
    reception.receiver = std::make_unique<syslog::Receiver>(1, syslog::MessageHandler(*reception.printer));
    reception.output->setFlushScheduler([executor = reception.receiver->executor()](std::function<void()> flush) {
        boost::asio::post(executor, std::move(flush));
    });
    reception.receiver->apply(config);
}

void endReception() {
    reception.receiver.reset();
    reception.printer.reset();
    reception.output.reset();
    reception.normalizer.reset();
}

} // namespace kestrun
