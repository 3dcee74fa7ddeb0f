// A node-opcua server for the OPC UA client's peer tests and benchmark.
// Prints "PORT <n>" on stdout once it listens; ends on SIGTERM or when stdin closes.
//
//   node server.js [--port N] [--unsecure-password] [--pki DIR] [--bulk N]
//                  [--accept-unknown] [--token-lifetime MS]
//
// It offers None and Basic256Sha256, Aes128_Sha256_RsaOaep and
// Aes256_Sha256_RsaPss in Sign and SignAndEncrypt. Client certificates it has
// not seen are refused unless --accept-unknown is given; the stdin line
// "trust <file>" trusts a DER certificate and answers "TRUSTED" on stdout.
// --token-lifetime caps the lifetime of secure channel tokens.
//
// Namespace 1 holds one writable variable per built-in type under the folder
// "Plant" (ns=1;s=<Type>), a read-only "Locked", "Counter" (changes every
// 100 ms), "Silent" (a read that holds the server for 2.5 s), "Xml" (an
// XmlElement value) and, with --bulk N, N Double variables ns=1;s=Bulk<i>.
// The user "operator" with the password "secret" may log in.
const path = require("path");
const os = require("os");
const fs = require("fs");
const opcua = require("node-opcua");
const { OPCUAServer, DataType, Variant, StatusCodes, OPCUACertificateManager } = opcua;

const args = process.argv.slice(2);
const arg = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
};
const port = parseInt(arg("--port", "0"), 10);
const bulk = parseInt(arg("--bulk", "0"), 10);
const pki = arg("--pki", path.join(os.tmpdir(), "kv-opcua-peer-pki"));
const tokenLifetime = parseInt(arg("--token-lifetime", "0"), 10);

async function main() {
    fs.mkdirSync(pki, { recursive: true });
    const serverCertificateManager = new OPCUACertificateManager({
        rootFolder: path.join(pki, "server"),
        automaticallyAcceptUnknownCertificate: args.includes("--accept-unknown"),
    });
    const userCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(pki, "user") });
    const server = new OPCUAServer({
        port,
        hostname: "127.0.0.1",
        alternateHostname: ["127.0.0.1"],
        serverCertificateManager,
        userCertificateManager,
        allowAnonymous: true,
        allowUnsecurePassword: args.includes("--unsecure-password"),
        maxConnectionsPerEndpoint: 50,
        serverCapabilities: { maxSessions: 10 },
        userManager: { isValidUser: (user, password) => user === "operator" && password === "secret" },
        ...(tokenLifetime > 0 ? { defaultSecureTokenLifetime: tokenLifetime } : {}),
    });
    await server.initialize();
    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const plant = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Plant", nodeId: "s=Plant" });
    const rw = { accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite" };
    const variable = (name, dataType, value, extra = {}) =>
        ns.addVariable({
            componentOf: plant,
            browseName: name,
            nodeId: "s=" + name,
            dataType,
            value: new Variant({ dataType: DataType[dataType], value, arrayType: opcua.VariantArrayType.Scalar }),
            ...rw,
            ...extra,
        });
    variable("Boolean", "Boolean", true);
    variable("SByte", "SByte", -5);
    variable("Byte", "Byte", 200);
    variable("Int16", "Int16", -1234);
    variable("UInt16", "UInt16", 54321);
    variable("Int32", "Int32", -123456);
    variable("UInt32", "UInt32", 4000000000);
    variable("Int64", "Int64", [0xfffffffe, 0xfffffffe]);  // high and low words: -4294967298
    variable("UInt64", "UInt64", [1, 2]);  // 4294967298
    variable("Float", "Float", 1.5);
    variable("Double", "Double", 2.25);
    variable("String", "String", "hello");
    variable("DateTime", "DateTime", new Date(Date.UTC(2024, 0, 1)));
    variable("Guid", "Guid", "72962B91-FA75-4AE6-8D28-B404DC7DAF63");
    variable("ByteString", "ByteString", Buffer.from([1, 2, 3]));
    variable("LocalizedText", "LocalizedText", new opcua.LocalizedText({ locale: "en", text: "Pump" }));
    variable("QualifiedName", "QualifiedName", new opcua.QualifiedName({ namespaceIndex: 1, name: "Q" }));
    variable("StatusCode", "StatusCode", StatusCodes.BadNodeIdUnknown);
    variable("NodeId", "NodeId", opcua.resolveNodeId("ns=1;s=Plant"));
    ns.addVariable({
        componentOf: plant, browseName: "Int32Array", nodeId: "s=Int32Array", dataType: "Int32", valueRank: 1,
        value: new Variant({ dataType: DataType.Int32, arrayType: opcua.VariantArrayType.Array, value: [1, 2, 3] }),
        ...rw,
    });
    ns.addVariable({
        componentOf: plant, browseName: "Xml", nodeId: "s=Xml", dataType: "XmlElement",
        value: new Variant({ dataType: DataType.XmlElement, value: "<a/>" }),
    });
    ns.addVariable({
        componentOf: plant, browseName: "Locked", nodeId: "s=Locked", dataType: "Int32",
        value: new Variant({ dataType: DataType.Int32, value: 7 }),
        accessLevel: "CurrentRead", userAccessLevel: "CurrentRead",
    });
    let counter = 0;
    const counterVar = ns.addVariable({
        componentOf: plant, browseName: "Counter", nodeId: "s=Counter", dataType: "UInt32",
        value: new Variant({ dataType: DataType.UInt32, value: 0 }),
    });
    const timer = setInterval(() => {
        counter += 1;
        counterVar.setValueFromSource(new Variant({ dataType: DataType.UInt32, value: counter }));
    }, 100);
    ns.addVariable({
        componentOf: plant, browseName: "Silent", nodeId: "s=Silent", dataType: "Int32",
        // Holds the whole server for 4 s on every read: the client sees no answer.
        value: {
            get: () => {
                const end = Date.now() + 2500;
                while (Date.now() < end) {}
                return new Variant({ dataType: DataType.Int32, value: 0 });
            },
        },
    });
    for (let i = 0; i < bulk; i++) {
        ns.addVariable({
            componentOf: plant, browseName: "Bulk" + i, nodeId: "s=Bulk" + i, dataType: "Double",
            value: new Variant({ dataType: DataType.Double, value: i }), ...rw,
        });
    }
    await server.start();
    process.stdout.write(`PORT ${server.endpoints[0].port}\n`);
    let stopping = false;
    const stop = async () => {
        if (stopping) return;
        stopping = true;
        clearInterval(timer);
        await server.shutdown(0);
        process.exit(0);
    };
    process.on("SIGTERM", stop);
    process.on("SIGINT", stop);
    process.stdin.on("end", stop);
    require("readline").createInterface({ input: process.stdin }).on("line", async (line) => {
        const m = /^trust (.+)$/.exec(line.trim());
        if (!m) return;
        await serverCertificateManager.trustCertificate(fs.readFileSync(m[1]));
        process.stdout.write("TRUSTED\n");
    });
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
