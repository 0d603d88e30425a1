// A Kafka cluster for the tests: librdkafka's mock brokers, which speak the real protocol on loopback.
//   kafka_mock_cluster TOPIC PARTITIONS
// Starts three brokers, creates TOPIC with PARTITIONS partitions (each with three replicas), and prints
// the bootstrap list (host:port,...) on a line of its own. Then reads commands, one a line, and answers
// each with "ok" once done:
//   down   every broker stops answering (connections are closed and refused)
//   up     every broker answers again
//   quit   (or the end of the input) ends the program
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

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
    if (argc != 3) {
        std::cerr << "usage: kafka_mock_cluster TOPIC PARTITIONS\n";
        return 2;
    }
    const std::string topic = argv[1];
    const int partitions = std::atoi(argv[2]);
    char reason[512] = "";
    // The cluster needs a client instance of its own for its book-keeping; it sends nothing.
    rd_kafka_conf_t* configuration = rd_kafka_conf_new();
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
    if (const auto error = rd_kafka_mock_topic_create(cluster, topic.c_str(), partitions, brokerCount); error) {
        std::cerr << "kafka_mock_cluster: " << rd_kafka_err2str(error) << '\n';
        return 1;
    }
    std::cout << rd_kafka_mock_cluster_bootstraps(cluster) << std::endl;
    for (std::string command; std::getline(std::cin, command) && command != "quit";) {
        if (command == "down" || command == "up") setEveryBroker(cluster, command == "up");
        std::cout << (command == "down" || command == "up" ? "ok" : "unknown command") << std::endl;
    }
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(keeper);
    return 0;
}
