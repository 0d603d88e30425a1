// A Kafka cluster for the tests: librdkafka's mock brokers, which speak the real protocol on loopback.
//   kafka_mock_cluster TOPIC PARTITIONS [MISSING...]
// Starts three brokers, creates TOPIC with PARTITIONS partitions (each with three replicas), and prints
// the bootstrap list (host:port,...) on a line of its own. Each MISSING topic is answered for as a topic
// that does not exist: the mock cluster would otherwise create any topic a client asks for. Then it takes
// signals, and prints a line once each is done:
//   SIGUSR1   every broker stops answering (connections are closed and refused): "down"
//   SIGUSR2   every broker answers again: "up"
//   SIGTERM or SIGINT ends the program.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>

namespace {

constexpr int brokerCount = 3;

void setEveryBroker(rd_kafka_mock_cluster_t* cluster, bool up) {
    for (int broker = 1; broker <= brokerCount; ++broker) {
        if (up)
            rd_kafka_mock_broker_set_up(cluster, broker);
        else
            rd_kafka_mock_broker_set_down(cluster, broker);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: kafka_mock_cluster TOPIC PARTITIONS [MISSING...]\n";
        return 2;
    }
    // Blocked before the library starts its threads, so that only sigwait() below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int number : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT})
        sigaddset(&signals, number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    char reason[512] = "";
    // The cluster needs a client instance of its own for its book-keeping; it sends nothing.
    rd_kafka_conf_t* configuration = rd_kafka_conf_new();
    // Quiet about having no bootstrap servers of its own: it needs none.
    rd_kafka_conf_set(configuration, "log_level", "4", reason, sizeof reason);
    rd_kafka_t* keeper = rd_kafka_new(RD_KAFKA_PRODUCER, configuration, reason, sizeof reason);
    if (keeper == nullptr) {
        std::cerr << "kafka_mock_cluster: " << reason << '\n';
        return 1;
    }
    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(keeper, brokerCount);
    if (cluster == nullptr) {
        std::cerr << "kafka_mock_cluster: the mock cluster cannot be made\n";
        return 1;
    }
    if (const auto error = rd_kafka_mock_topic_create(cluster, argv[1], std::atoi(argv[2]), brokerCount); error) {
        std::cerr << "kafka_mock_cluster: " << rd_kafka_err2str(error) << '\n';
        return 1;
    }
    for (int missing = 3; missing < argc; ++missing)
        rd_kafka_mock_topic_set_error(cluster, argv[missing], RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
    std::cout << rd_kafka_mock_cluster_bootstraps(cluster) << std::endl;

    for (int number = 0; sigwait(&signals, &number) == 0 && number != SIGTERM && number != SIGINT;) {
        setEveryBroker(cluster, number == SIGUSR2);
        std::cout << (number == SIGUSR2 ? "up" : "down") << std::endl;
    }
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(keeper);
    return 0;
}
