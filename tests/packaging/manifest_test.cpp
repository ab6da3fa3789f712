// The example Kubernetes manifest (packaging/kubernetes): read as plain YAML,
// without a schema, it must give each pod of the StatefulSet the settings the
// service reads for its share of the records, and known keys only.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

#include "base/config/config.h"
#include "base/config/instance.h"

namespace {

using namespace rowferry;

const char* const kManifest = ROWFERRY_SOURCE_DIR "/packaging/kubernetes/rowferry-statefulset.yaml";

// The cast matters because tolower is undefined for negative char values.
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class Manifest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& doc : YAML::LoadAllFromFile(kManifest)) {
            // Documents are filed by kind, so a second one of the same kind would replace the
            // first.
            docs_[doc["kind"].as<std::string>()] = doc;
        }
        ASSERT_TRUE(docs_.contains("StatefulSet")) << kManifest;
        set_ = docs_["StatefulSet"];
        const auto containers = set_["spec"]["template"]["spec"]["containers"];
        // With a single container, the first one is certain to be the one whose settings are
        // checked.
        ASSERT_EQ(containers.size(), 1u);
        container_ = containers[0];
    }

    std::map<std::string, YAML::Node> docs_;
    YAML::Node set_, container_;
};

TEST_F(Manifest, EachPodReadsItsIndexFromItsNameAndTheCountOfTheReplicas) {
    std::map<std::string, std::string> env;
    std::string clientIdField;
    for (const auto& e : container_["env"]) {
        const auto name = e["name"].as<std::string>();
        if (e["value"]) env[name] = e["value"].as<std::string>();
        if (e["valueFrom"])
            clientIdField = e["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>();
        // Compares two conditions: MQTT.CLIENTID must take its value from a field of the pod, and
        // every other variable must not.
        EXPECT_EQ(name == "MQTT.CLIENTID", static_cast<bool>(e["valueFrom"])) << name;
    }
    EXPECT_EQ(clientIdField, "metadata.name");
    const int64_t replicas = set_["spec"]["replicas"].as<int64_t>();
    // With one replica the loop below would test index 0 only and could not show that pods differ.
    ASSERT_GT(replicas, 1);

    base::config::Store store;
    // Lookups are answered from the manifest alone, so the environment of the test run cannot hide
    // a missing variable. The map is captured by reference and must outlive the store's use of it.
    store.SetEnv([&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
    // A StatefulSet's pod i is named, and has the host name, <name>-i.
    const std::string podName = set_["metadata"]["name"].as<std::string>();
    // With replicas = 3, for example, the names end in -0, -1 and -2 and must give the indexes 0,
    // 1 and 2, each with count 3.
    for (int64_t i = 0; i < replicas; ++i) {
        const std::string pod = podName + "-" + std::to_string(i);
        auto share = base::config::ReadInstanceShare(store, pod);
        ASSERT_TRUE(share.ok()) << pod << ": " << share.error().text();
        EXPECT_EQ(share->index, i);
        EXPECT_EQ(share->count, replicas);
        // The pod's name serves as client id, as the manifest sets it, and must raise no warning
        // for any share.
        EXPECT_EQ(base::config::ClientIdWarning(true, pod, *share), std::nullopt);
    }
    // The StatefulSet refers to its Service by name only, so renaming one of them alone would
    // break the link.
    EXPECT_EQ(set_["spec"]["serviceName"].as<std::string>(),
              docs_["Service"]["metadata"]["name"].as<std::string>());
}

TEST_F(Manifest, ConfigurationNamesOnlyKeysTheServiceReads) {
    std::set<std::string> known;
    // Names are compared in lower case on both sides, so the spelling of the variables in the
    // manifest does not matter.
    for (const auto& k : base::config::KnownKeys()) known.insert(Lower(k.name));
    for (const auto& e : container_["env"]) {
        EXPECT_TRUE(known.contains(Lower(e["name"].as<std::string>()))) << e["name"];
    }
    // The program reads the configuration file where the config map is mounted.
    const auto command = container_["command"].as<std::vector<std::string>>();
    ASSERT_EQ(command.size(), 3u);
    EXPECT_EQ(command[1], "-config");
    const auto mount = container_["volumeMounts"][0];
    // The argument is the mount path with a slash added, so the two have to change together.
    EXPECT_EQ(command[2], mount["mountPath"].as<std::string>() + "/");
    const auto volumes = set_["spec"]["template"]["spec"]["volumes"];
    // Follows the names from the mount to the volume and on to the config map; a mismatch would
    // leave the program without its configuration.
    ASSERT_EQ(volumes[0]["name"].as<std::string>(), mount["name"].as<std::string>());
    const auto configMap = docs_["ConfigMap"];
    EXPECT_EQ(volumes[0]["configMap"]["name"].as<std::string>(),
              configMap["metadata"]["name"].as<std::string>());

    std::map<std::string, base::config::Value> parsed;
    ASSERT_EQ(
        base::config::ParseFormat("ini", configMap["data"]["config.ini"].as<std::string>(), parsed),
        std::nullopt);
    // Without this check an empty result would let the loop below pass without testing anything.
    EXPECT_FALSE(parsed.empty());
    // The parsed keys are looked up as they come, so they must already be in lower case.
    for (const auto& [key, value] : parsed) EXPECT_TRUE(known.contains(key)) << key;
}

}  // namespace
