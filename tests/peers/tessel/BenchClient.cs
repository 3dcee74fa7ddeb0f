// Mono's own WCF client on the Tessel service, for the bench: GetBlockData for
// one entity over NetTcpBinding, `count` times, every reply read through.
//   mono BenchClient.exe <port> <count> <entity>  -> "calls_per_s X"
using System;
using System.ServiceModel;
using System.ServiceModel.Channels;
using System.Xml;

[ServiceContract(Namespace = "Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1", Name = "IBlockAlgoManager")]
interface IBlockAlgoManagerClient {
  [OperationContract(Action = "Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1/IBlockAlgoManager/GetBlockData", ReplyAction = "*")]
  Message GetBlockData(Message request);
}

class Request : BodyWriter {
  readonly string entity;
  public Request(string entity) : base(true) { this.entity = entity; }
  protected override void OnWriteBodyContents(XmlDictionaryWriter w) {
    w.WriteStartElement("GetBlockData", "Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1");
    w.WriteStartElement("listOfCommands");
    w.WriteStartElement("BlockAlgReadAllParams", "Harth.Tessel.Ios.CI.M1");
    w.WriteElementString("entityId", entity);
    w.WriteEndElement();
    w.WriteEndElement();
    w.WriteEndElement();
  }
}

class BenchClient {
  static int Main(string[] args) {
    int port = int.Parse(args[0]);
    int count = int.Parse(args[1]);
    var binding = new NetTcpBinding(SecurityMode.None);
    binding.MaxReceivedMessageSize = 64 * 1024 * 1024;
    binding.ReaderQuotas = XmlDictionaryReaderQuotas.Max;
    var address = new EndpointAddress("net.tcp://127.0.0.1:" + port +
        "/Harth.Tessel.Pnt.BL.SM.BlockAlgoManager.BlockAlgoSvc/Harth.Tessel.Pnt.CI.BL.BlockAlgoManager.M1.IBlockAlgoManager");
    var factory = new ChannelFactory<IBlockAlgoManagerClient>(binding, address);
    var client = factory.CreateChannel();
    const string action = "Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1/IBlockAlgoManager/GetBlockData";
    long values = 0;
    Func<long> call = () => {
      var reply = client.GetBlockData(Message.CreateMessage(MessageVersion.Soap12WSAddressing10, action, new Request(args[2])));
      var r = reply.GetReaderAtBodyContents();
      long n = 0;
      while (r.Read()) if (r.NodeType == XmlNodeType.Text) n += r.Value.Length;
      return n;
    };
    call();  // connect and warm up
    var watch = System.Diagnostics.Stopwatch.StartNew();
    for (int i = 0; i < count; i++) values += call();
    double s = watch.Elapsed.TotalSeconds;
    Console.WriteLine("calls_per_s " + (count / s).ToString(System.Globalization.CultureInfo.InvariantCulture) + " " + values);
    ((IClientChannel) client).Close();
    factory.Close();
    return 0;
  }
}
